// link_status: the ND-mode link status of a link, kept on disk.
//
// In ND mode the remote's last confirmation (its M_GOT text: escaped name,
// size and time) is kept in "<outbound base of the link>.stc" until it is
// cleared; the outbound scan queues it again as a status record. The text
// is written as it is, without a line end.
// ND_set_status(text, addr, config) writes the text, or deletes the file
// when the text is empty or nullptr. 1 on success (clearing a status that
// was never set counts as success), 0 when the address has no zone or no
// outbound, or the file could not be written or removed (logged).
#pragma once

#include "core/config.h"
#include "core/ftnaddr.h"

namespace mavex::spool {

int ND_set_status(const char* text, const core::ftn_addr& addr, core::config_record* config);

}  // namespace mavex::spool
