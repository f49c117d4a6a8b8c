// session: one binkp session, from the greeting to the last clean-up.
//
// binkp_session runs a whole session over the two descriptors of the
// request (one socket for both, or a pair of pipes / socket-pair ends) and
// returns its outcome as a session_result; the caller closes the
// descriptors. A calling session names the node it called, an answering
// one nullptr. forced is the remote's address of a protected -i/-f session
// (or nullptr); host, port and addr_text name the remote when known (else
// nullptr). The request's texts and records stay the caller's and must
// outlive the call.
// The session writes no try, poll or hold file of the node it called: the
// result says what its end means for that node (failed calls in order,
// the poll flavour to restore, the hold after skipped mail), and the
// caller hands it to record_call_outcome, which does nothing for an
// answering session.
// inetd_session is the -i entry of the start-up table: an answering session
// on the standard handles. log_session_result writes the "done (...)" line.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

struct session_request {
    int in_fd = -1;
    int out_fd = -1;
    core::ftn_node* called = nullptr;  // nullptr when answering
    const core::ftn_addr* forced = nullptr;
    const char* host = nullptr;
    const char* port = nullptr;
    const char* addr_text = nullptr;
    core::config_record* config = nullptr;
};

struct session_result {
    bool ok = false;
    // Every failure noted during the session, in order; the first one is
    // the reason the session ended with (empty: none was noted).
    std::vector<session_failure> failures;
    int files_sent = 0;
    int files_rcvd = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_rcvd = 0;
    bool remote_skipped = false;
    char restore_flavour = 0;  // a poll of this flavour is due; 0: none
    int64_t hold_until = 0;    // hold the called node until then; 0: no hold

    const session_failure* end_reason() const { return failures.empty() ? nullptr : &failures.front(); }
};

session_result binkp_session(const session_request& request);

// The bookkeeping of a finished session for the node it called: a
// failed-call record per noted failure, the poll restored, a good session
// counted, the hold after skipped mail, in that order.
void record_call_outcome(const session_request& request, const session_result& result);

void inetd_session(int in_fd, int out_fd, const core::ftn_addr* remote, const char* assumed_addr,
                   core::config_record* config);

void log_session_result(bool failed, const session_state* s, const core::config_record* config);

}  // namespace mavex::protocol
