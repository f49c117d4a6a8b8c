// Test helper: the one domain of the test configurations, "fidonet" with
// default zone 2, whose outbound is the folder "outbound" under `path`.
#pragma once

#include <cstring>
#include <string>

#include "core/config.h"

namespace mavex::test_support {

inline void add_fidonet_domain(core::config_record* cfg, const std::string& path)
{
    core::ftn_domain d;
    std::strcpy(d.name, "fidonet");
    d.path = path;
    d.dir = "outbound";
    d.defzone = 2;
    cfg->domains.push_back(d);
}

}  // namespace mavex::test_support
