// packet_header: the addresses in the 58-byte header of a mail packet
// (type 2, with the type 2+ capability word), and the rewrite of the
// destination of a packet sent for a shared address.
//
// pkthdr_get_addrs(header, oz, on, of, op, dz, dn, df, dp) reads origin and
// destination (each output may be nullptr; -1 = not given); 0 when the
// packet version is not 2, else 1. pkthdr_set_addrs writes every value that
// is not negative, 0 to 65535 (type 2+ point packets end in the FSC-0048
// form); 0 when the version is not 2. Both work on a caller's buffer of
// PKT_HEADER_SIZE bytes or more. pkthdr_number(field) is the number a field
// read by pkthdr_get_addrs stands for: nets and nodes run to 65535, so the
// 16 bits are unsigned, and only 0xFFFF (-1) is kept, as "not given" for a
// zone, net or point.
// rewrite_packet_dest(h, t, block, len, config) runs on the raw first block
// of a "*.pkt" being sent (t->out) from offset 0: a packet addressed to a
// `share` address is re-addressed to the link h and gets the link's packet
// password.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

constexpr size_t PKT_HEADER_SIZE = 58;
constexpr size_t PKT_PASSWORD_OFFSET = 26;
constexpr size_t PKT_PASSWORD_SIZE = 8;

int pkthdr_get_addrs(const unsigned char* header, int16_t* oz, int16_t* on, int16_t* of, int16_t* op,
                     int16_t* dz, int16_t* dn, int16_t* df, int16_t* dp);
int pkthdr_set_addrs(unsigned char* header, int oz, int on, int of, int op, int dz, int dn, int df, int dp);
inline int32_t pkthdr_number(int16_t field) { return field == -1 ? -1 : int32_t(uint16_t(field)); }

void rewrite_packet_dest(const session_handshake* h, const session_transfer* t, unsigned char* block,
                         size_t len, core::config_record* config);

}  // namespace mavex::protocol
