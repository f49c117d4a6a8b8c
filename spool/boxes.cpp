// Box directories of an address and the queue of a remote.
#include "spool/boxes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/log.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/outbound_names.h"
#include "spool/scan.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

// send-if-pwd on an answering session: only password-protected nodes get mail.
bool withheld(const ftn_addr* addr, int no_pwd_check, core::config_record* cfg)
{
    // With no_pwd_check set or send-if-pwd off, no address is withheld.
    if (no_pwd_check || !cfg->send_if_pwd) return false;
    const std::optional<core::node_snapshot> node = core::node_read(*addr, cfg);
    // A node missing from the node list counts as having no password, the same as a password of
    // "-".
    return !node || std::strcmp(node->pwd, "-") == 0;
}

void scan_boxes_of(scan_sink& sink, const ftn_addr* addr, core::config_record* cfg)
{
    const std::optional<core::node_snapshot> node = core::node_read(*addr, cfg);
    // The node's own outbox is scanned with its own flavour and is never removed when empty,
    // whatever deletebox says.
    if (node && node->obox != nullptr && node->obox[0] != '\0')
        scan_filebox_dir(sink, addr, node->obox, node->obox_flvr, false, cfg);
    if (cfg->brakebox[0] != '\0') {
        for (const box_kind& kind : brakebox_kinds) {
            char dir[SPOOL_PATH_SIZE];
            brakebox_dir(dir, cfg->brakebox, addr, kind);
            scan_filebox_dir(sink, addr, dir, kind.flavour, cfg->deletebox != 0, cfg);
        }
    }
    if (cfg->filebox[0] != '\0') {
        for (const box_dir& box : filebox_dirs(cfg->filebox, addr))
            scan_filebox_dir(sink, addr, box.path.c_str(), box.flavour, cfg->deletebox != 0, cfg);
    }
}

}  // namespace

void scan_filebox_dir(scan_sink& sink, const ftn_addr* addr, const char* dir, char flavour,
                      bool delete_when_empty, core::config_record* cfg)
{
    bool added = false;
    {
        platform::dir_owner d(::opendir(dir));
        if (!d) return;  // most boxes do not exist
        while (const dirent* de = ::readdir(d.get())) {
            // Every entry starting with a dot is skipped, hidden files as well as "." and "..".
            if (de->d_name[0] == '.') continue;
            char path[SPOOL_PATH_SIZE];
            std::snprintf(path, sizeof path, "%s/%s", dir, de->d_name);
            struct stat st;
            // stat follows links, so a link to a plain file is queued. Entries that cannot be read
            // and sub-folders are skipped, and they count as nothing added.
            if (::stat(path, &st) != 0 || S_ISDIR(st.st_mode)) continue;
            queue_add_entry(sink, path, addr, flavour, 'd', 0, cfg);
            added = true;
        }
    }
    // rmdir fails on a box still holding a sub-folder or a dot file, so such a box stays and the
    // failure is logged as an error.
    if (added || !delete_when_empty) return;
    if (::rmdir(dir) == 0)
        core::log_msg(core::LOG_NOTE, "Empty filebox %s deleted", dir);
    else
        core::log_msg(core::LOG_ERROR, "Cannot delete empty filebox %s: %s", dir,
                      platform::error_text(errno).c_str());
}

void scan_node_fileboxes(scan_sink& sink, const ftn_addr* addrs, int count, int no_pwd_check,
                         core::config_record* cfg)
{
    for (int i = 0; i < count; ++i) {
        if (!withheld(&addrs[i], no_pwd_check, cfg)) scan_boxes_of(sink, &addrs[i], cfg);
    }
}

int scan_fileboxes_cb(const core::node_snapshot* node, void* arg)
{
    auto* a = static_cast<box_scan_arg*>(arg);
    // The defnode template is no link: its boxes belong to no address.
    const ftn_addr tmpl = core::defnode_addr();
    // Returning 0 for every node, whether skipped or scanned, lets the node walk go on to the next
    // one.
    if (core::ftnaddr_compare(&node->addr, &tmpl) == 0) return 0;
    // no_pwd_check is 1 here, so send-if-pwd never withholds a node's boxes in this walk.
    scan_node_fileboxes(*a->sink, &node->addr, 1, 1, a->cfg);
    return 0;
}

void queue_scan_addrs(queue& q, const ftn_addr* addrs, int count, int no_pwd_check, core::config_record* cfg)
{
    queue_sink sink(q);
    for (int i = 0; i < count; ++i) {
        if (withheld(&addrs[i], no_pwd_check, cfg)) continue;
        char dir[SPOOL_PATH_SIZE];
        outbound_path(dir, &addrs[i], cfg->domains, cfg->aso);
        // Addresses with no outbound path, or one with no separator to cut at, get no outbound
        // scan, but their boxes are still scanned below.
        if (dir[0] == '\0' || !cut_at_last_separator(dir)) continue;
        scan_outbound_dir(sink, dir, addrs[i], cfg);
    }
    // The boxes of every address are scanned after all the outbound directories, and withheld is
    // checked again inside for each address.
    scan_node_fileboxes(sink, addrs, count, no_pwd_check, cfg);
}

}  // namespace mavex::spool
