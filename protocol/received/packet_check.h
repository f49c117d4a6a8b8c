// packet_check: the check-pkthdr test of a received mail packet.
//
// pkthdr_check(s, netname, data_path, final_path, size, config) reads the
// header of the received data and tells whether the packet's origin is one
// of the addresses the remote presented. 1 when it passes or is not
// checked (no check-pkthdr, a -nohc node among the remote's addresses, or
// an address type that leaves this session out), 0 when it fails (logged);
// on failure the extension of final_path (a buffer of size bytes) has been
// replaced by the configured one, cut to the old extension's length, so
// that mail processors leave the packet alone. The data is never changed.
// pkthdr_check_fd reads the header through a descriptor open for reading
// (data_path only names it in the log; open_error tells why data_fd is -1).
// bad_extension(final_path, ext) is that renaming step alone.
#pragma once

#include <cstddef>

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

int pkthdr_check(session_state* s, const char* netname, const char* data_path, char* final_path, size_t size,
                 core::config_record* config);
int pkthdr_check_fd(session_state* s, const char* netname, int data_fd, int open_error, const char* data_path,
                    char* final_path, size_t size, core::config_record* config);
void bad_extension(char* final_path, const char* ext);

}  // namespace mavex::protocol
