// disk (platform): free space of a file system, and early write-back.
//
// disk_free_bytes(path, &bytes) stores the bytes available to an unprivileged
// caller on the file system holding path and returns 0, or returns the error
// number and leaves bytes alone.
// start_writeback(fd, offset, length) asks the kernel to begin writing that
// range of the file to disk without waiting, so that a later fsync has
// little left to do; a failure only loses the head start.
#pragma once

#include <cstdint>

namespace mavex::platform {

int disk_free_bytes(const char* path, std::uint64_t* bytes);
void start_writeback(int fd, std::int64_t offset, std::int64_t length);

}  // namespace mavex::platform
