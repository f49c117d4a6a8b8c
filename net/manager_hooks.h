// manager_hooks: what the script layer does for the managers' threads, as a
// table it fills in at start-up (the script layer sits above net/).
//
// clone_begin(cfg) gives the calling thread its own clone of the record's
// interpreter and returns an opaque handle (nullptr: no script);
// clone_end(handle) ends that clone. on_call(node, cfg, &hosts, &proxy,
// &socks) is the script's say on a call: 0 refuses it, 1 lets it go on
// (the script may have changed the three texts). Every entry may be nullptr:
// then no clone is made and every call goes on. set_manager_hooks keeps the
// caller's table, which must outlive every thread; nullptr restores the
// empty table. on_call lives in its row of core's hook table
// (core/script_hooks); manager_hooks_in_force reads it back from there.
// script_clone holds one clone for a scope.
#pragma once

#include <string>

#include "core/config.h"
#include "core/nodes.h"

namespace mavex::net {

struct manager_hooks {
    void* (*clone_begin)(core::config_record* cfg);
    void (*clone_end)(void* clone);
    int (*on_call)(core::ftn_node* node, core::config_record* cfg, std::string* hosts, std::string* proxy,
                   std::string* socks);
};

void set_manager_hooks(const manager_hooks* hooks);
manager_hooks manager_hooks_in_force();

// The calling thread's interpreter clone, from construction to reset().
class script_clone {
public:
    script_clone() = default;
    explicit script_clone(core::config_record* cfg);
    ~script_clone() { reset(); }
    script_clone(const script_clone&) = delete;
    script_clone& operator=(const script_clone&) = delete;

    void reset();
    bool held() const { return clone_ != nullptr; }

private:
    void* clone_ = nullptr;
};

}  // namespace mavex::net
