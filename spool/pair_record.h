// pair_record: what the description of a partial pair holds, read and
// written.
//
// Its first line describes the file ("<netname> <size> <time> <addr>").
// The lines after it, written by this program, record what became of it:
//   "data <dev> <ino>"                  the data file made with the pair
//   "confirmed <ns> <secure> <inbound>" its M_GOT went out (written before)
//   "addrs <addr> ..."                  the usable addresses of that session
//   "hooked <final path>"               after_recv ran on its data, and the
//                                       move that followed failed
// Paths are written escaped (backslash, controls and blanks as \xNN); a
// description an earlier build left has the first line only (unconfirmed).
// read_description reads one without following a link or waiting; it
// counts (ours) only as a regular file with one name, owned as our partials
// are. write_record replaces a description of ours whole: a new file beside
// it, synced, renamed over it, and the directory synced (0, or -1 logged).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mavex::spool {

struct pair_paths {
    std::string hr;
    std::string dt;
};

struct pair_record {
    bool has_data = false;  // the data file's identity is known
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool confirmed = false;
    std::int64_t confirmed_ns = 0;  // when: pairs are moved in that order
    bool secure = false;            // the confirming session protected what it received
    std::string inbound;            // and this is where it goes
    std::vector<std::string> addrs;
    bool hooked = false;
    std::string final_path;  // as the hook left it

    // Whether the file st is the data file the pair was made with (any
    // file, for a pair that does not say).
    bool names_data(const struct stat& st) const
    {
        return !has_data || (std::uint64_t(st.st_dev) == dev && std::uint64_t(st.st_ino) == ino);
    }
};

// One description: its first line split at blanks into at most four
// words, and the record after it.
struct description {
    int words = 0;
    std::string word[4];
    pair_record record;
};

enum class description_read {
    ours,
    unreadable,  // errno tells, 0 for a name that is no regular file
    foreign,     // a link, a second name or another owner: never counted
};

description_read read_description(const pair_paths& p, description* d);
// The text of a description: the first line from its words, then the record.
std::string description_text(const description& d);
int write_record(const pair_paths& p, const description& d);

}  // namespace mavex::spool
