#include "platform/owners.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace mavex::platform {

int fd_kind::close(int fd) { return ::close(fd); }

int file_kind::close(std::FILE* f) { return std::fclose(f); }

int dir_kind::close(DIR* d) { return ::closedir(d); }

}  // namespace mavex::platform
