// ntlm: the NTLM (version 1) messages an HTTP proxy may ask for.
//
// The authorisation text is user/password/host/domain, split from the
// right: the domain follows the last "/", the host the one before it, the
// password the one before that; the user is the rest (it may hold "/").
// split_ntlm_auth fills the four parts and returns 0, or the number of "/"
// plus one (1, 2, 3) when the text has too few of them. The tunnel uses
// NTLM only when all four parts are there, so a password never stands as a
// workstation or domain name.
//
// ntlm_type1(auth, out) -> 0 with out the Base64 Type-1 (negotiate)
// message, 1, 2, 3 when auth has fewer than one, two, three "/". ntlm_type3(auth,
// type2_b64, out) -> 0 with out the Base64 Type-3 (authenticate) message
// answering the challenge of the Base64 Type-2 text, 1, 2, 3 when auth has
// fewer than one, two, three "/", NTLM_BAD_CHALLENGE when the Type-2
// message is too short to hold a challenge. On failure out is left as it
// was. ntlm_type1_message / ntlm_type3_message give the raw bytes.
// ntlm_responses(password, challenge, lm, nt) writes the 24-byte LM and NT
// responses. base64_encode: RFC 4648 alphabet with "=" padding.
// base64_decode reads up to the first character outside the alphabet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mavex::net {

using byte_vector = std::vector<std::uint8_t>;

enum { NTLM_BAD_CHALLENGE = 4 };

struct ntlm_auth {
    std::string user, password, host, domain;
};

int split_ntlm_auth(const std::string& auth, ntlm_auth* parts);

byte_vector ntlm_type1_message(const ntlm_auth& a);
byte_vector ntlm_type3_message(const ntlm_auth& a, const std::uint8_t challenge[8]);
int ntlm_type1(const std::string& auth, std::string* out);
int ntlm_type3(const std::string& auth, const std::string& type2_b64, std::string* out);
void ntlm_responses(const std::string& password, const std::uint8_t challenge[8], std::uint8_t lm[24],
                    std::uint8_t nt[24]);

std::string base64_encode(const std::uint8_t* data, std::size_t count);
byte_vector base64_decode(const std::string& text);

}  // namespace mavex::net
