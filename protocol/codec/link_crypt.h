// link_crypt: the CRYPT link codec, the traditional PKWARE ZIP stream
// cipher keyed with the session password.
//
// crypt_keys is one key triple; crypt_init_keys keys it with a text and
// crypt_update_keys feeds it one byte. crypt_encrypt and crypt_decrypt work
// in place and carry the triple on, so a stream may come in pieces of any
// size. crypt_state is what the "crypt" row keeps for a session: a triple
// each way and the bytes still to leave in clear. start_crypt switches a
// logged-in session to the "crypt" row: it keys both directions from the
// password, leaves the frames already queued in clear (they were queued
// before the switch) and deciphers the bytes read ahead of the frame that
// made the switch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/codec/link_codec.h"

namespace mavex::protocol {

struct session_state;

struct crypt_keys {
    uint32_t k[3];
};

void crypt_init_keys(crypt_keys& keys, const char* text);
void crypt_update_keys(crypt_keys& keys, unsigned char byte);
void crypt_encrypt(char* bytes, size_t n, crypt_keys& keys);
void crypt_decrypt(char* bytes, size_t n, crypt_keys& keys);

struct crypt_state : link_state {
    crypt_keys out{};       // keys the bytes we send
    crypt_keys in{};        // keys the bytes we read
    int64_t clear_out = 0;  // bytes still to leave in clear after the switch
};

extern const link_codec crypt_link_codec;

// `password` is the caller's out password ("-" when none) on a calling
// session and the session's password on an answering one.
void start_crypt(session_state* s, const char* password);

}  // namespace mavex::protocol
