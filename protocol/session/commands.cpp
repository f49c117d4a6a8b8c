// The one table that binds command numbers to their handlers.
#include "protocol/session/commands.h"

#include "protocol/handshake/address_exchange.h"
#include "protocol/handshake/login.h"
#include "protocol/handshake/notices.h"
#include "protocol/transfer/confirm.h"
#include "protocol/transfer/receive.h"

namespace mavex::protocol {

// command_name reads command_table[cmd].name directly, so row i must hold the command numbered i,
// and the array needs a row for every number up to BINKP_LAST_CMD; M_ERR is dispatched to rerror.
const command_entry command_table[BINKP_LAST_CMD + 1] = {
    {M_NUL, "NUL", handle_m_nul},    {M_ADR, "ADR", handle_m_adr},    {M_PWD, "PWD", handle_m_pwd},
    {M_FILE, "FILE", handle_m_file}, {M_OK, "OK", handle_m_ok},       {M_EOB, "EOB", handle_m_eob},
    {M_GOT, "GOT", handle_m_got},    {M_ERR, "ERR", rerror},          {M_BSY, "BSY", handle_m_bsy},
    {M_GET, "GET", handle_m_get},    {M_SKIP, "SKIP", handle_m_skip},
};

}  // namespace mavex::protocol
