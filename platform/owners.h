// owners (platform): move-only owners of descriptors, stdio streams and
// directory streams.
//
// fd_owner holds a descriptor, file_owner a FILE*, dir_owner a DIR*; each
// closes what it holds when it goes out of scope, so every path out of the
// code that opened it closes it exactly once. An empty owner (-1 or null)
// closes nothing. release() hands the handle back without closing it;
// reset(h) closes the held handle now and holds h instead (nothing by
// default), returning the result of close, fclose or closedir (0 when there
// was nothing to close), so a caller whose data depends on the close can
// still see its error. Moving an owner moves the handle; the source is left
// empty. write_all(fd, bytes) writes all of bytes, again after a signal
// and after a short write: 0, or the errno value of the failed write (EIO
// when a write took nothing). stream_of(fd, mode) makes a stdio stream of
// the descriptor *fd holds: the stream then owns it and *fd is empty; on
// failure (errno set) *fd keeps it. Nothing here logs.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <string_view>
#include <utility>

namespace mavex::platform {

// What an owner needs to know of one handle kind: its empty value, whether a
// value is a handle, and how to close one.
struct fd_kind {
    using handle = int;
    static constexpr int empty = -1;
    static bool holds(int fd) { return fd >= 0; }
    static int close(int fd);
};

struct file_kind {
    using handle = std::FILE*;
    static constexpr std::FILE* empty = nullptr;
    static bool holds(std::FILE* f) { return f != nullptr; }
    static int close(std::FILE* f);
};

struct dir_kind {
    using handle = DIR*;
    static constexpr DIR* empty = nullptr;
    static bool holds(DIR* d) { return d != nullptr; }
    static int close(DIR* d);
};

template <typename Kind>
class handle_owner {
public:
    using handle = typename Kind::handle;

    handle_owner() = default;
    explicit handle_owner(handle h) : h_(h) {}
    ~handle_owner() { reset(); }
    handle_owner(handle_owner&& other) noexcept : h_(other.release()) {}
    handle_owner& operator=(handle_owner&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    handle_owner(const handle_owner&) = delete;
    handle_owner& operator=(const handle_owner&) = delete;

    handle get() const { return h_; }
    explicit operator bool() const { return Kind::holds(h_); }
    // Gives the handle up without closing it.
    handle release() { return std::exchange(h_, Kind::empty); }
    // Closes the held handle (if any) and holds h instead. Holding the same
    // handle again does not close it.
    int reset(handle h = Kind::empty)
    {
        handle old = std::exchange(h_, h);
        return Kind::holds(old) && old != h ? Kind::close(old) : 0;
    }

private:
    handle h_ = Kind::empty;
};

using fd_owner = handle_owner<fd_kind>;
using file_owner = handle_owner<file_kind>;
using dir_owner = handle_owner<dir_kind>;

int write_all(int fd, std::string_view bytes);
file_owner stream_of(fd_owner* fd, const char* mode);

}  // namespace mavex::platform
