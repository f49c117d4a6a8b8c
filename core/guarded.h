// guarded: a shared value that can be reached only through its lock.
//
// guarded<T> keeps a value together with the process-wide lock variable
// that guards it (one of those declared in core/sync.h, so the lock order
// written there holds). lock() takes the lock and returns a `locked` view:
// `auto g = table.lock(); g->field = 1;` The lock is released when the view
// goes out of scope; there is no other way to the value. The view cannot
// be copied or moved, so it cannot outlive its scope by accident; a pointer
// or reference taken from it must not be kept past the view.
// As with every wrapper in core/sync.h, a lock variable holding none (before
// locks are created, after they are destroyed) lets the view run unlocked.
// Locks are recursive: a thread holding the view may take it again.
// A guarded value at namespace scope is constant-initialised when T is.
#pragma once

#include <utility>

#include "core/sync.h"

namespace mavex::core {

template <typename T>
class guarded {
public:
    template <typename V>
    class view {
    public:
        view(mutex_var* m, V* value) : hold_(m), value_(value) {}
        view(const view&) = delete;
        view& operator=(const view&) = delete;

        V* operator->() const { return value_; }
        V& operator*() const { return *value_; }

    private:
        guard hold_;
        V* value_;
    };
    using locked = view<T>;
    using locked_const = view<const T>;

    template <typename... Args>
    constexpr explicit guarded(mutex_var* lock_var, Args&&... args)
        : lock_var_(lock_var), value_(std::forward<Args>(args)...)
    {
    }
    guarded(const guarded&) = delete;
    guarded& operator=(const guarded&) = delete;

    locked lock() { return locked(lock_var_, &value_); }
    locked_const lock() const { return locked_const(lock_var_, &value_); }

private:
    mutex_var* lock_var_;
    T value_;
};

}  // namespace mavex::core
