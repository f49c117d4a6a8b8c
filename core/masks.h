// masks: lists of wildcard masks from the configuration (nolog, overwrite).
//
// mask_list_match returns the first mask of the list that matches the text
// (case-insensitive wildcard match), or nullptr. Lists own their entries and
// keep the order of the configuration lines.
#pragma once

#include <string>
#include <vector>

namespace mavex::core {

struct mask_entry {
    std::string mask;
};

using mask_list = std::vector<mask_entry>;

const mask_entry* mask_list_match(const char* text, const mask_list& list);

}  // namespace mavex::core
