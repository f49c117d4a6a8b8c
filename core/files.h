// files: directory creation, exclusive creation and the pid file, logged
// deletion and truncation, and path splitting.
//
// make_dirs(dir) creates a directory and its missing parents; mkpath(file)
// the directories of a file's path. Both return 0, or -1 with errno.
// create_file_excl returns 1 when it created the file, 0 when it existed or
// failed. create_pid_file(path, level) writes "<pid>\n" into a new file
// (never an existing one), 1 when created, 0 (logged at level) otherwise.
// pid_file_owner (of a path or an open descriptor) reads such a file back:
// the process id it names when that process runs and may have written it
// (it started no later than the file's last change), else 0.
// touch sets both file times; unlink_logged, truncate_logged, unlink_retry
// log what they did and return 0 or -1.
// last_separator and base_name return pointers into the caller's text.
// sync_dir_of syncs the directory that holds path (its new or removed
// names reach the disk), failures ignored.
// others_may_replace tells whether another user may rename or replace our
// files in a directory: it is writable by others (group or all) without
// the sticky bit, or owned by another user than ours or root.
#pragma once

#include "core/clock.h"

namespace mavex::core {

int make_dirs(const char* dir);
int mkpath(const char* file_path);
int create_file_excl(const char* path);
int create_pid_file(const char* path, int level);
long pid_file_owner(const char* path);
long pid_file_owner(int fd);
int touch(const char* path, time64 t);
int unlink_logged(const char* path);
int truncate_logged(const char* path);
int unlink_retry(const char* path);

// The last "/" or "\" of the path, or nullptr.
const char* last_separator(const char* path);
char* last_separator(char* path);
// The text after the last "/", "\" or ":", or the whole path.
const char* base_name(const char* path);

void sync_dir_of(const char* path);
bool others_may_replace(const char* dir);

}  // namespace mavex::core
