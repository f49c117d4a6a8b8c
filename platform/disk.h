// disk (platform): free space of a file system.
//
// disk_free_bytes(path, &bytes) stores the bytes available to an unprivileged
// caller on the file system holding path and returns 0, or returns the error
// number and leaves bytes alone.
#pragma once

#include <cstdint>

namespace mavex::platform {

int disk_free_bytes(const char* path, std::uint64_t* bytes);

}  // namespace mavex::platform
