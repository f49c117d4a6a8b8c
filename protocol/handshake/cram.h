// cram: the CRAM-MD5 challenge and response of a binkp login.
//
// A challenge record is one count byte n (0..64) followed by n bytes; the
// session owns it through challenge_ptr. cram_challenge(word) parses the
// remote's "CRAM-MD5-<hex>" option word (nullptr when it is no MD5
// challenge); cram_challenge(nullptr) makes our own: 16 bytes from the
// kernel's random source (nullptr when none can be had).
// cram_challenge_text writes "CRAM-MD5-" and 2n lower-case hex digits.
// cram_response gives "CRAM-MD5-" and the lower-case hex HMAC-MD5 of the
// challenge keyed with the password, or nullopt when either is missing.
// secret_equal compares secrets in time independent of where they differ,
// optionally without case (hex digests arrive in either case).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace mavex::protocol {

using challenge_ptr = std::unique_ptr<unsigned char[]>;

constexpr int cram_max_bytes = 64;
constexpr int cram_own_bytes = 16;

challenge_ptr cram_challenge(const char* word);

// Writes into buffer (size bytes, at least 10 + 2n); cut to fit otherwise.
void cram_challenge_text(char* buffer, size_t size, int n, const unsigned char* bytes);

std::optional<std::string> cram_response(const char* password, const unsigned char* challenge);

bool secret_equal(const char* a, const char* b, bool fold_case);

}  // namespace mavex::protocol
