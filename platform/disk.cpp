/*
 * Free space comes from statvfs; write-back uses sync_file_range, whose result is dropped.
 */
#include "platform/disk.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace mavex::platform {

int disk_free_bytes(const char* path, std::uint64_t* bytes)
{
    struct statvfs st;
    if (statvfs(path, &st) != 0) return errno;
    *bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return 0;
}

void start_writeback(int fd, std::int64_t offset, std::int64_t length)
{
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

}  // namespace mavex::platform
