/*
 * Gives the three handle kinds their close functions, and adds a loop that writes every byte and a
 * hand-over of a descriptor to a stdio stream.
 */
#include "platform/owners.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace mavex::platform {

int fd_kind::close(int fd) { return ::close(fd); }

int file_kind::close(std::FILE* f) { return std::fclose(f); }

int dir_kind::close(DIR* d) { return ::closedir(d); }

int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 makes no progress; returning EIO stops the loop from spinning.
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes.remove_prefix(size_t(n));
    }
    return 0;
}

file_owner stream_of(fd_owner* fd, const char* mode)
{
    if (!*fd) return {};
    file_owner f(::fdopen(fd->get(), mode));
    // The descriptor is released only when fdopen succeeds, so after a failure *fd still owns it
    // and closes it later.
    if (f) fd->release();
    return f;
}

}  // namespace mavex::platform
