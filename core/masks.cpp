// Mask lists of the configuration.
#include "core/masks.h"

#include "core/words.h"

namespace mavex::core {

const mask_entry* mask_list_match(const char* text, const mask_list& list)
{
    for (const mask_entry& entry : list)
        if (wildcard_match(entry.mask.c_str(), text, true)) return &entry;
    return nullptr;
}

}  // namespace mavex::core
