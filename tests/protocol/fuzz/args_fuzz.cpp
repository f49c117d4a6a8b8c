// Fuzzes the argument parsers of received commands: address lists (with
// shared addresses), option and identification lines, CRAM challenges and
// the word splitters of the file commands.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/handshake/address_exchange.h"
#include "protocol/handshake/args.h"
#include "protocol/handshake/cram.h"
#include "protocol/handshake/login.h"
#include "protocol/handshake/notices.h"
#include "protocol/session/commands.h"
#include "protocol/transfer/confirm.h"
#include "protocol/transfer/receive.h"
#include "protocol/transfer/spool_link.h"
#include "tests/protocol/fuzz/fuzz_session.h"

using namespace mavex;
using protocol::command_handler;

// The first byte chooses the handler (its value modulo 9) and, by its high bit, whether the
// session has a password. The rest of the input, cut at its first NUL, is the argument text given
// to every parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no selector byte.
    if (size == 0) return 0;
    static const command_handler handlers[] = {
        protocol::handle_m_nul,  protocol::handle_m_adr, protocol::handle_m_pwd,
        protocol::handle_m_file, protocol::handle_m_ok,  protocol::handle_m_eob,
        protocol::handle_m_got,  protocol::handle_m_get, protocol::handle_m_skip,
    };
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Cutting at the first NUL makes the string hold exactly what the C-string parsers see.
    text.resize(strlen(text.c_str()));
    protocol::arg_words(text.c_str());
    protocol::cram_challenge(text.c_str());
    // share_expand and the handlers take a writable buffer, so each gets its own copy of the text.
    std::string copy = text;
    protocol::share_expand(copy.data(), fuzz::fuzz_config());
    protocol::session_state s;
    fuzz::fuzz_session(&s);
    if (data[0] & 0x80) strcpy(s.password, "pw");
    copy = text;
    handlers[data[0] % (sizeof handlers / sizeof handlers[0])](&s, copy.data(), int(copy.size()), s.config);
    // The flags and the queue are released after each run, so one input leaves nothing for the
    // next.
    protocol::release_session_flags(&s, s.config);
    protocol::free_queue(&s);
    return 0;
}
