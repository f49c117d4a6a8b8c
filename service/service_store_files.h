// service_store_files (internal): the file helpers the two halves of
// the service store share. Each returns 0 or an error code of
// service_store.h (EACCES and EPERM read as SVC_ERR_ACCESS_DENIED, other
// errno values negated).
//
// The store is reached only through checked folders: open_store opens the
// store folder (creating it when asked) after checking that every folder
// above it belongs to root or the caller and is writable by nobody else
// (unless sticky), and that the store folder itself, opened without
// following a link, belongs to the caller and is writable by nobody else;
// open_record opens a record folder of it the same way. The *_at helpers
// work on names inside such a folder and never follow a link: write_file_at
// replaces a file whole (written aside, then renamed), append_file_at adds
// one line in one write, read_file_at reads at most 1 MiB of a plain file;
// the last two refuse (SVC_ERR_UNSAFE_STORE) a file that is a link, is
// not the caller's or can be written by others, as a folder is refused.
// record_name is the folder name of a key ("" for a name that is refused);
// write_status records the current status and adds its line to the
// history. lock_record holds the record's lock until the owner closes.
//
// make_dirs, write_file and read_file work on plain paths, for folders
// outside the store (the console's).
#pragma once

#include <string>
#include <string_view>

#include "platform/owners.h"
#include "service/service_store.h"

namespace mavex::service {

int sys_error(int err);
int make_dirs(const std::string& path);
int write_file(const std::string& path, std::string_view bytes);
int read_file(const std::string& path, std::string* bytes);

int open_store(bool create, platform::fd_owner* store);
int open_record(std::string_view key, platform::fd_owner* record, platform::fd_owner* store = nullptr);
int open_checked_dir(int parent, const char* name, platform::fd_owner* dir);
std::string record_name(std::string_view key);
// The record's settings file is there: the service is installed.
int record_installed(int record);
// The entry `name` of a checked folder, never followed if a link: the
// caller's and writable by nobody else (else SVC_ERR_UNSAFE_STORE naming
// it), of the file type asked (S_IFREG, S_IFSOCK; else SVC_ERR_BAD_RECORD).
int check_file_at(int dir, const std::string& name, unsigned type);
// The record's "control" socket, the caller's own and not a link, that
// others could write (an earlier build bound it under the user's umask):
// made the owner's alone, with a log line naming it. Anything else is
// left as it is, for the checks above to judge.
void make_control_private(int record);
// Every entry of a record folder checked so, and `depth` levels of its
// sub-folders as folders of the store are: a record is trusted whole or
// not at all.
int check_record_files(int dir, int depth);
int write_file_at(int dir, const std::string& name, std::string_view bytes);
int append_file_at(int dir, const std::string& name, std::string_view bytes);
int read_file_at(int dir, const std::string& name, std::string* bytes);
int lock_record(int record, platform::fd_owner* lock);
// Empties the record folder and removes it from the store.
int remove_record(int store, int record, const std::string& name);

std::string status_line(const svc_status& s);
bool parse_status(const char* text, svc_status* s);
int write_status(int record, const svc_status& s);

}  // namespace mavex::service
