// Throughput of the CRYPT stream cipher, one direction, in MiB/s.
// Build: g++ -O2 -std=c++20 -I. bench/crypt_bench.cpp protocol/codec/link_crypt.cpp
//        (with the protocol library, or alone: it needs only the cipher).
#include <chrono>
#include <cstdio>
#include <vector>

#include "protocol/codec/link_crypt.h"

int main()
{
    using namespace mavex::protocol;
    std::vector<char> buf(64 << 20, 'x');
    crypt_keys k;
    crypt_init_keys(k, "password");
    auto t0 = std::chrono::steady_clock::now();
    crypt_encrypt(buf.data(), buf.size(), k);
    auto t1 = std::chrono::steady_clock::now();
    crypt_decrypt(buf.data(), buf.size(), k);
    auto t2 = std::chrono::steady_clock::now();
    double mib = double(buf.size()) / (1 << 20);
    std::printf("encrypt %.0f MiB/s, decrypt %.0f MiB/s\n",
                mib / std::chrono::duration<double>(t1 - t0).count(),
                mib / std::chrono::duration<double>(t2 - t1).count());
    return 0;
}
