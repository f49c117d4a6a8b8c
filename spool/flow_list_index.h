// flow_list_index: the lines of a flow list read a block at a time, and
// where the lines not yet marked sit, so that marking the lines of one
// confirmed file costs the same however long the list is.
//
// flo_line_reader(fd, from) reads the lines of a list file from an offset
// with pread, a block at a time: next gives each line (its first 260
// characters with trailing white space dropped, too_long past 259, start
// its offset) and whether it ended with "\n"; false at the end of the file.
// trim_flo_line is that trimming for a line read elsewhere.
// flo_list_index covers the complete lines of one list file (device and
// inode) up to end(), and the unterminated line after them (tail(), when
// it is not marked): where each line not marked starts, and the hash of
// the name it holds. reset(st) forgets all for the file st describes; add
// and add_tail take the lines of a reading in file order. catch_up(fd, st)
// brings it up to the file behind fd: only the bytes appended since are
// read, and a list that shrank or is another file is read whole again.
// flo_list_settled(st) tells whether the last line of the list st
// describes counts when it has no "\n" yet: a tosser may still be writing
// it ("^/out/0000abcd" before its ".pkt\n"), so only once the list has not
// changed for flo_quiet_seconds. Until then that line is neither sent nor
// marked, and keeps the list. Our own marks do not count as a change (see
// spool/flow_list.cpp).
// lines_naming(file) gives the lines not marked whose name (with or
// without its "^"/"#") hashes as file does: the caller checks each in the
// file before it marks it, and marked(start) records the mark. unmarked()
// counts the lines not marked. flo_list_indexes holds a session's indexes,
// one per list path.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mavex::spool {

constexpr std::size_t flo_line_max = 259;
// A tosser writes a line and its "\n" at once or a moment apart; five
// seconds covers a loaded machine and the two-second times of FAT, with
// little delay for a hand-written list whose last line has none.
constexpr int64_t flo_quiet_seconds = 5;

struct flo_line {
    std::string text;
    bool too_long = false;
    int64_t start = 0;  // offset of the line's first character
};

void trim_flo_line(flo_line* line);
bool flo_list_settled(const struct stat& st);
bool flo_list_settled(int fd);  // of the list open in fd; false when fstat fails

class flo_line_reader {
public:
    flo_line_reader(int fd, int64_t from, std::size_t block = 64 * 1024);
    bool next(flo_line* line, bool* complete);
    int64_t offset() const { return pos_ + int64_t(at_); }  // just after the last line given

private:
    bool fill();

    int fd_;
    std::size_t block_;
    int64_t pos_;  // file offset of buf_[0]
    std::unique_ptr<char[]> buf_;
    std::size_t have_ = 0;
    std::size_t at_ = 0;
};

class flo_list_index {
public:
    void reset(const struct stat& st);
    void add(const flo_line& line, int64_t next);  // next: the offset after it
    void add_tail(const flo_line& line);
    void catch_up(int fd, const struct stat& st);
    std::vector<int64_t> lines_naming(const char* file) const;
    void marked(int64_t start);
    std::size_t unmarked() const { return unmarked_ + (tail_ ? 1 : 0); }
    int64_t end() const { return end_; }
    const flo_line* tail() const { return tail_ ? &*tail_ : nullptr; }

private:
    struct line_entry {
        int64_t start;
        bool marked;
    };
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int64_t end_ = 0;               // the lines before this offset are known
    std::optional<flo_line> tail_;  // an unterminated line after end_, not marked
    std::size_t unmarked_ = 0;
    std::vector<line_entry> lines_;
    std::unordered_multimap<uint64_t, uint32_t> by_name_;  // name hash -> entry in lines_
};

using flo_list_indexes = std::unordered_map<std::string, flo_list_index>;

}  // namespace mavex::spool
