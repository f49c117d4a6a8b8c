// owners: move-only owners of the descriptors, directory streams and stdio
// streams the spool opens.
//
// unique_fd closes its descriptor, dir_handle its DIR*, file_handle its FILE*
// when they go out of scope; release() hands the handle back without closing
// it, reset() closes now (returning close's result for unique_fd). Every
// spool function that opens something keeps it in one of these, so each path
// out of it closes exactly once.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace mavex::spool {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    int reset()
    {
        int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_ = -1;
};

class dir_handle {
public:
    explicit dir_handle(DIR* dir) : dir_(dir) {}
    ~dir_handle()
    {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    dir_handle(const dir_handle&) = delete;
    dir_handle& operator=(const dir_handle&) = delete;

    DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

private:
    DIR* dir_;
};

class file_handle {
public:
    explicit file_handle(std::FILE* f = nullptr) : f_(f) {}
    ~file_handle() { reset(); }
    file_handle(file_handle&& other) noexcept : f_(std::exchange(other.f_, nullptr)) {}
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;

    std::FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    int reset()
    {
        std::FILE* f = std::exchange(f_, nullptr);
        return f != nullptr ? std::fclose(f) : 0;
    }

private:
    std::FILE* f_;
};

}  // namespace mavex::spool
