// session_state: everything one binkp session knows, and its small lists.
//
// The record is made of sub-records by concern (session_link,
// session_handshake, session_transfer, session_counters, session_codec);
// fields keep their names on the whole record, and a step that needs one
// or two concerns only takes those sub-records.
// The session driver (protocol/session) makes one session_state per session
// on its own stack, value-initialised, fills the start values and hands it
// to every handler, output step and hook of the session; nothing outside the
// session's thread sees it. The record owns its buffers, queued frames,
// challenge, address lists, file lists and spool queue (containers release
// themselves); the streams of `in`, `out` and `flo` are owned by their
// records, and the driver's end-of-session step closes them in order.
//
// killlist_add / killlist_from_queue / killlist_process / killlist_free and
// rcvdlist_add / rcvdlist_free work on the lists; the add functions return
// the new entry count. transfer_clear empties a transfer_file record,
// closing its stream if one is still open. Our unanswered M_GET requests
// are kept by file in get_requests; pending_gets is always its size.
// note_failed_call adds a failure to the session's `failures`, in the
// order they happen; the session's caller records them for the node it
// called once the session is over (see protocol/session).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "core/xalloc.h"
#include "platform/owners.h"
#include "protocol/codec/data_codec.h"
#include "protocol/codec/link_codec.h"
#include "protocol/handshake/cram.h"
#include "protocol/session/rate_limit.h"
#include "spool/events.h"
#include "spool/flow_list_index.h"
#include "spool/hold_try.h"
#include "spool/queue.h"

namespace mavex::spool {
struct partial_index;
}  // namespace mavex::spool

namespace mavex::protocol {

enum binkp_cmd : int {
    M_NUL = 0,
    M_ADR = 1,
    M_PWD = 2,
    M_FILE = 3,
    M_OK = 4,
    M_EOB = 5,
    M_GOT = 6,
    M_ERR = 7,
    M_BSY = 8,
    M_GET = 9,
    M_SKIP = 10,
};
constexpr int BINKP_LAST_CMD = M_SKIP;

enum secure_state : int { AUTH_PENDING = 0, NONSECURE = 1, SECURE = 2 };
enum secure_ext : int { SECURE_EXT_NONE = 256, WE_NONSECURE = 257, REMOTE_NONSECURE = 258 };

enum nr_flags : int { NR_OFFER = 1, NR_ON = 2, NR_REMOTE_NR = 4 };
// The ND option, named by the log lines that go with it.
// ND_REMOTE_IN_ND_MODE ("remote is in ND mode"): we ask for ND (" ND" in
// our option line), so the remote sends in ND mode and a file received
// complete waits for its final name until the next offer or M_EOB.
// ND_WE_IN_ND_MODE ("Remote requests ND mode", then "we are in ND mode"):
// we send in ND mode: each file waits for its M_GOT, which is kept as the
// link status. ND_REMOTE_NDA ("Remote supports asymmetric ND mode").
enum nd_flags : int { ND_REMOTE_IN_ND_MODE = 1, ND_WE_IN_ND_MODE = 2, ND_REMOTE_NDA = 4 };
enum crypt_flags : int { CRYPT_WE = 1, CRYPT_REMOTE = 2, CRYPT_ACTIVE = 4 };
enum compress_method : int { COMP_NONE = 0, COMP_GZ = 1 };

constexpr int BINKP_BUF_SIZE = 32770;  // header or body of 32767 plus NUL
constexpr int BINKP_MAX_BLOCK = 32767;
constexpr int PATH_SIZE = 261;  // paths: at most 259 characters
constexpr int NETNAME_SIZE = 256;
constexpr int NETNAME_MAX = 254;  // longer names on the wire are refused
// Received bytes not yet taken into frames. A fast link delivers far more
// than 64 KiB between two turns: reading it in fewer, larger pieces made the
// receiving side's processor time about half. It has pages of its own, as
// has dbuf, from a pool that keeps an ended session's buffers for the next
// ones (core::page_pool): pages no session touched cost no memory. Taken
// from the allocator, such buffers came from the session threads' heaps once
// glibc had seen one freed, and every page some session had touched there
// stayed resident: the daemon's memory crept up.
constexpr int RBUF_SIZE = 262144;
// Data frames are sent in batches: frames are added while fewer than
// SEND_BATCH bytes are queued, so one more frame of the largest size must fit.
constexpr int SEND_BATCH = 65536;
constexpr int DBUF_SIZE = SEND_BATCH + BINKP_MAX_BLOCK + 2;
extern core::page_pool read_ahead_pages;  // of RBUF_SIZE
extern core::page_pool batch_pages;       // of DBUF_SIZE
// Trims both pools (core::page_pool::trim); the milliseconds until the
// sooner of them is due again, or -1 when neither holds an idle buffer.
int trim_session_pages();
constexpr int SESSION_PWD_SIZE = 41;
constexpr int REMOTE_TEXT_SIZE = 121;

struct transfer_file {
    char path[PATH_SIZE] = {};
    char flo_path[PATH_SIZE] = {};  // "" when the file came from the queue
    char netname[NETNAME_SIZE] = {};
    char action = 0;  // q_action after a confirmed send
    char type = 0;    // q_type; 0 for a flow-list line
    int64_t size = 0;
    int64_t start = 0;
    int64_t mtime = 0;
    platform::file_owner fp;  // closed when the record is cleared
    core::ftn_addr link;
    int64_t pos = 0;           // position in fp, kept here to spare a call per block
    int64_t from = 0;          // offset this session's data began at (a resumed file)
    int64_t written_back = 0;  // received data up to here is on its way to disk
};

inline void transfer_clear(transfer_file& f) { f = transfer_file{}; }

// One queued command: the complete frame; data is empty once packed.
struct out_msg {
    int cmd = 0;
    int size = 0;  // frame bytes including the 2-byte header
    std::unique_ptr<char[]> data;
};

struct kill_entry {
    char path[PATH_SIZE] = {};
    char action = 0;  // 0: delete at any end; 's': only after success
};

struct rcvd_entry {
    char path[PATH_SIZE] = {};
};

// One of our M_GET requests, until the remote offers that file again.
struct get_request {
    std::string name;  // as on the wire
    int64_t size = 0;
    int64_t mtime = 0;
};

// Where the session stands; changed only by enter_phase (protocol/session/stage).
// greeting: ours is being queued; login: the loop runs, the remote has not
// logged in (no file is announced, no M_EOB sent); transfer: a batch is
// running; batch_end: both sides ended the batch, a new one may follow;
// drain: the orderly end, queued output still goes out; done: over (an I/O
// error, a time-out or a close goes here straight, without the drain).
enum class session_phase : int { greeting, login, transfer, batch_end, drain, done };

// Inside a batch: which sides have ended it, our M_EOB queued or the
// remote's taken. The remote may end its side before it has logged in;
// entering the transfer from a batch's end opens the next batch.
enum class batch_step : int { open, ours_ended, theirs_ended, both_ended };

// The answer our sending waits for before it goes on: the remote's M_GET
// of the file offered from -1 (NR mode), or its M_GOT of the file or status
// record sent (ND mode).
enum class awaited_answer : int { none, m_get, m_got };

// A failure worth a failed-call record for a node we called: its text and
// the reason code of the try file.
struct session_failure {
    std::string text;
    spool::fail_reason reason = spool::BAD_IO;
};

// The session's fields grouped by concern. session_state derives from all
// of them, so every field keeps its name on the whole record (s->olen),
// while a step that needs one or two concerns only takes just those parts.

// The link: descriptors, buffers, the output queue and read-ahead.
struct session_link {
    int in_handle = -1;
    int out_handle = -1;
    int pipe_mode = 0;
    int io_error = 0;  // the link failed: no drain, nothing more is written
    std::unique_ptr<char[]> obuf;
    core::page_buffer dbuf;  // DBUF_SIZE bytes: one batch of data frames, made on first use
    char* optr = nullptr;
    int olen = 0;
    std::unique_ptr<char[]> ibuf;
    int iblk_len = -1;
    int ifill = 0;
    int iblk_is_cmd = 0;
    core::page_buffer rbuf;  // RBUF_SIZE bytes read ahead, made on first use
    int rpos = 0;            // next byte of rbuf to take
    int rlen = 0;            // bytes in rbuf
    std::vector<out_msg> msgs;
    rate_limiter send_limit;
    rate_limiter recv_limit;

    int n_msgs() const { return static_cast<int>(msgs.size()); }
};

// The handshake: who the remote is, how it logged in, what was agreed.
struct session_handshake {
    char password[SESSION_PWD_SIZE] = "-";
    // Addresses: fa holds nallfa entries, the first nfa usable.
    std::vector<core::ftn_addr> fa;
    const core::ftn_addr* forced_addr = nullptr;
    int nfa = 0;
    int nallfa = 0;
    std::vector<core::ftn_addr> me;
    int listed = 0;
    const char* host = nullptr;
    const char* ip = nullptr;
    const char* our_ip = nullptr;
    int our_port = 0;
    int remote_minor = 0;
    int remote_major = 1;
    char remote_sysname[REMOTE_TEXT_SIZE] = {};
    char remote_sysop[REMOTE_TEXT_SIZE] = {};
    char remote_location[REMOTE_TEXT_SIZE] = {};
    int adr_seen = 0;  // the remote's M_ADR was taken: a second one is refused
    int state = AUTH_PENDING;
    int state_ext = SECURE_EXT_NONE;
    int nr = 0;
    int nd = 0;
    int md = 0;
    challenge_ptr challenge;
    int delay_adr = 0;
    int remote_extcmd = 0;
    int remote_nr_bug = 0;
    core::ftn_node* called_node = nullptr;  // nullptr when answering

    int nme() const { return static_cast<int>(me.size()); }
    bool calling() const { return called_node != nullptr; }
    // Whether the session protects what it receives: the password was
    // checked, and the answerer did not call the session "non-secure" (a
    // caller keeps state SECURE then, its own view of the password). The
    // inbound, the log, *P, the SRIF, check-pkthdr, minfree and the link
    // class of rate limits and skip rules all go by this.
    bool protects_received() const
    {
        if (judged_as >= 0) return judged_as != 0;
        return state == SECURE && state_ext != REMOTE_NONSECURE;
    }
    // While a file received in an earlier session is moved: whether that
    // session protected what it received (-1 otherwise).
    int judged_as = -1;
};

// The transfer: files in, out and waiting, the queue, the lists.
struct session_transfer {
    transfer_file in;
    transfer_file out;
    transfer_file flo;
    // Sent files awaiting the remote's answer, in the order sent: answers
    // come mostly in that order and take the first one out.
    std::deque<transfer_file> sent;
    spool::queue queue;
    std::shared_ptr<spool::partial_index> partials;  // the partial pairs, read when first needed
    std::vector<kill_entry> kill_list;
    std::vector<rcvd_entry> rcvd_list;
    std::vector<std::string> nosend_list;
    spool::flo_list_indexes flo_indexes;  // where the lines of the flow lists in use sit
    std::vector<get_request> get_requests;
    int pending_gets = 0;
    // The sub-phases of the transfer, changed only by the steps of
    // protocol/session/stage.
    batch_step batch = batch_step::open;
    awaited_answer awaiting = awaited_answer::none;
    int send_empty_frame = 0;  // an M_GET of a status record is answered by one empty data frame
    transfer_file in_complete;
    // A complete file could not get its name: the session is no success,
    // and its data stays in its partial pair.
    int save_error = 0;
    // Files confirmed in earlier sessions whose move failed at this
    // session's start: tried again before each file of its own, so that
    // none is ever moved over a newer one of its name.
    int confirmed_waiting = 0;
    core::ftn_addr nd_addr;  // zone -1: no link status pending
    int flavour = 'h';
    int skip_all = 0;
    int remote_skipped = 0;
    const char* inbound = nullptr;
    int freq_count = 0;

    int n_sent() const { return static_cast<int>(sent.size()); }
    bool eob_sent() const { return batch == batch_step::ours_ended || batch == batch_step::both_ended; }
    bool eob_rcvd() const { return batch == batch_step::theirs_ended || batch == batch_step::both_ended; }
};

// What moved, and when the session began.
struct session_counters {
    int files_sent = 0;
    int files_rcvd = 0;
    int64_t bytes_sent = 0;
    int64_t bytes_rcvd = 0;
    int64_t start_time = 0;
    int msgs_in_batch = 0;
};

// The codecs: what was agreed on CRYPT and GZ, and the codec instances in
// force; each codec keeps its own state in its instance.
struct session_codec {
    link_coder link;  // what the link bytes pass through
    int crypt = 0;
    int reply_crypt = 0;  // caller: the remote's last option line held CRYPT
    int crypt_doubt = 0;  // caller: that line held CRYPT, yet we stay clear
    int our_gz = 0;       // bit 1: we offer GZ
    int remote_gz = 0;
    data_coding recv_coding;  // of the file received
    data_coding send_coding;  // of the file sent
};

struct session_state : session_link, session_handshake, session_transfer, session_counters, session_codec {
    core::config_record* config = nullptr;
    session_phase phase = session_phase::greeting;
    std::vector<session_failure> failures;  // in the order they happened
    spool::deferred_events events;          // deferred flag and exec events, run at the very end
    int perl_level = 0;
    // The highest log level any log sink of this session takes: lines of
    // every data block above it are not even formatted.
    int trace_level = 99;

    bool traced(int level) const { return level <= trace_level; }
};

void note_failed_call(session_state* s, const char* text, spool::fail_reason reason);

int killlist_add(std::vector<kill_entry>& list, const char* path, char action);
void killlist_from_queue(std::vector<kill_entry>& list, spool::queue& queue);
void killlist_process(std::vector<kill_entry>& list, char mode);
void killlist_free(std::vector<kill_entry>& list);
int rcvdlist_add(std::vector<rcvd_entry>& list, const char* path);
void rcvdlist_free(std::vector<rcvd_entry>& list);

}  // namespace mavex::protocol
