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
#include "spool/outbound_names.h"
#include "spool/owners.h"
#include "spool/scan.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

// send-if-pwd on an answering session: only password-protected nodes get mail.
bool withheld(const ftn_addr* addr, int no_pwd_check, core::config_record* cfg)
{
    if (no_pwd_check || !cfg->send_if_pwd)
        return false;
    const std::optional<core::node_snapshot> node = core::node_read(*addr, cfg);
    return !node || std::strcmp(node->pwd, "-") == 0;
}

queue_entry* scan_boxes_of(queue_entry* list, const ftn_addr* addr, core::config_record* cfg)
{
    const std::optional<core::node_snapshot> node = core::node_read(*addr, cfg);
    if (node && node->obox != nullptr && node->obox[0] != '\0')
        list = scan_filebox_dir(list, addr, node->obox, node->obox_flvr, false, cfg);
    if (cfg->brakebox[0] != '\0') {
        for (const box_kind& kind : brakebox_kinds) {
            char dir[SPOOL_PATH_SIZE];
            brakebox_dir(dir, cfg->brakebox, addr, kind);
            list = scan_filebox_dir(list, addr, dir, kind.flavour, cfg->deletebox != 0, cfg);
        }
    }
    if (cfg->filebox[0] != '\0') {
        for (const box_dir& box : filebox_dirs(cfg->filebox, addr))
            list = scan_filebox_dir(list, addr, box.path.c_str(), box.flavour,
                                    cfg->deletebox != 0, cfg);
    }
    return list;
}

}  // namespace

queue_entry* scan_filebox_dir(queue_entry* list, const ftn_addr* addr, const char* dir,
                              char flavour, bool delete_when_empty, core::config_record* cfg)
{
    bool added = false;
    {
        dir_handle d(::opendir(dir));
        if (!d)
            return list;  // most boxes do not exist
        while (const dirent* de = ::readdir(d.get())) {
            if (de->d_name[0] == '.')
                continue;
            char path[SPOOL_PATH_SIZE];
            std::snprintf(path, sizeof path, "%s/%s", dir, de->d_name);
            struct stat st;
            if (::stat(path, &st) != 0 || S_ISDIR(st.st_mode))
                continue;
            list = queue_add_entry(list, path, addr, flavour, 'd', 0, cfg);
            added = true;
        }
    }
    if (added || !delete_when_empty)
        return list;
    if (::rmdir(dir) == 0)
        core::log_msg(3, "Empty filebox %s deleted", dir);
    else
        core::log_msg(1, "Cannot delete empty filebox %s: %s", dir, std::strerror(errno));
    return list;
}

queue_entry* scan_node_fileboxes(queue_entry* list, const ftn_addr* addrs, int count,
                                 int no_pwd_check, core::config_record* cfg)
{
    for (int i = 0; i < count; ++i) {
        if (!withheld(&addrs[i], no_pwd_check, cfg))
            list = scan_boxes_of(list, &addrs[i], cfg);
    }
    return list;
}

int scan_fileboxes_cb(const core::node_snapshot* node, void* arg)
{
    auto* a = static_cast<box_scan_arg*>(arg);
    // The defnode template is no link: its boxes belong to no address.
    const ftn_addr tmpl = core::defnode_addr();
    if (core::ftnaddr_compare(&node->addr, &tmpl) == 0)
        return 0;
    *a->list = scan_node_fileboxes(*a->list, &node->addr, 1, 1, a->cfg);
    return 0;
}

queue_entry* queue_scan_addrs(queue_entry* list, const ftn_addr* addrs, int count,
                              int no_pwd_check, core::config_record* cfg)
{
    for (int i = 0; i < count; ++i) {
        if (withheld(&addrs[i], no_pwd_check, cfg))
            continue;
        char dir[SPOOL_PATH_SIZE];
        outbound_path(dir, &addrs[i], cfg->domains, cfg->aso);
        if (dir[0] == '\0' || !cut_at_last_separator(dir))
            continue;
        list = scan_outbound_dir(list, dir, addrs[i], cfg);
    }
    return scan_node_fileboxes(list, addrs, count, no_pwd_check, cfg);
}

}  // namespace mavex::spool
