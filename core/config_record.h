// config_record: loading, checking, sharing and reloading configurations.
//
// config_read(path) builds a new record: defaults, the main file and its
// includes, the checks, the password file. Returns the record with one use
// (the one it will hold while in force), or nullptr after the error was
// reported (on a reload also "error in configuration, using old config").
// config_set_current installs the first record at start-up.
// config_get_current() returns the record in force with one more use, or
// nullptr; pair every call with config_release(record, exiting). The last
// release unloads the record (its script first). config_addref adds a use
// to a record the caller already holds. The record in force and the use
// counts live in one registry reached only under config_lock.
// config_check_reload() (with -C) rereads changed configuration files and
// swaps the new record in: 1 when it did, else 0.
// config_apply_logger hands the record's log settings (and its nolog masks,
// shared) to the logger.
// The script layer lives above core: it registers its interpreter's start
// and end with config_set_script_ops, and the need_reload and config_loaded
// hooks in their rows of the hook table (core/script_hooks, typed as below);
// without them records simply have no script.
#pragma once

#include <sys/stat.h>

#include "core/config.h"

namespace mavex::core {

struct config_script_ops {
    // Starts the record's interpreter; 1 on success, 0 when the script failed.
    int (*init)(const char* script, config_record* rec, int first);
    // Ends the record's interpreter (with `exiting` the on_exit hook first).
    void (*done)(config_record* rec, int exiting);
};

// The need_reload hook: 1 reload, 2 do not reload, other: reload only when
// something changed.
using need_reload_fn = int (*)(config_record* rec, const config_file_entry* first, int changed);
// The config_loaded hook: a new record has been put in force.
using config_loaded_fn = void (*)(config_record* rec);

void config_set_script_ops(const config_script_ops* ops);

void config_set_defaults(config_record& rec);
config_record* config_read(const char* path);

void config_set_current(config_record* rec);
// True once a record is in force (the first reading at start-up is over).
bool config_in_force();

config_record* config_get_current();
void config_addref(config_record* rec);
void config_release(config_record* rec, int exiting);
int config_check_reload();
void config_apply_logger(const config_record& rec);

// The per-node check of config_read, a node_foreach callback whose arg is a
// node_box_check: 0 go on, 1 stop after reporting.
struct node_box_check {
    const config_record* rec;
    const struct stat* temp_inbound;  // nullptr: unset or unreadable
};
int check_node_boxes(const node_snapshot* node, void* check);

// Reads the password file into rec's node table; 0 after reporting a line
// or the file that could not be used.
int read_password_file(config_record& rec, const char* path);

}  // namespace mavex::core
