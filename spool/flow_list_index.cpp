// The lines of a flow list, read a block at a time, and an index of them.
#include "spool/flow_list_index.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "core/clock.h"

namespace mavex::spool {

namespace {

uint64_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// The index goes on from end_ only while a line ends just before it: a
// list rewritten to another shape is read whole again.
bool ends_a_line(int fd, int64_t end)
{
    char c = 0;
    return end == 0 || (pread(fd, &c, 1, end - 1) == 1 && c == '\n');
}

}  // namespace

void trim_flo_line(flo_line* line)
{
    std::string& t = line->text;
    while (!t.empty() && isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    line->too_long = t.size() > flo_line_max;
}

bool flo_list_settled(const struct stat& st)
{
    // A time ahead of the clock (another host's) is no settled list either.
    return core::current_time() - int64_t(st.st_mtime) > flo_quiet_seconds;
}

bool flo_list_settled(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && flo_list_settled(st);
}

flo_line_reader::flo_line_reader(int fd, int64_t from, std::size_t block)
    : fd_(fd), block_(block), pos_(from), buf_(new char[block])
{
}

bool flo_line_reader::fill()
{
    pos_ += int64_t(at_);
    have_ = at_ = 0;
    for (;;) {
        ssize_t n = pread(fd_, buf_.get(), block_, pos_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have_ = std::size_t(n);
        return true;
    }
}

bool flo_line_reader::next(flo_line* line, bool* complete)
{
    line->text.clear();
    line->start = offset();
    bool any = false;
    for (;;) {
        if (at_ == have_ && !fill()) break;
        const char* from = buf_.get() + at_;
        std::size_t left = have_ - at_;
        const char* nl = static_cast<const char*>(memchr(from, '\n', left));
        std::size_t len = nl ? std::size_t(nl - from) : left;
        // Only the first characters count: a longer line is too long whatever follows.
        std::size_t room = flo_line_max + 1 - std::min(line->text.size(), flo_line_max + 1);
        line->text.append(from, std::min(len, room));
        any = true;
        at_ += len + (nl ? 1 : 0);
        if (nl) {
            *complete = true;
            trim_flo_line(line);
            return true;
        }
    }
    *complete = false;
    if (!any) return false;
    trim_flo_line(line);
    return true;
}

void flo_list_index::reset(const struct stat& st)
{
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    end_ = 0;
    tail_.reset();
    unmarked_ = 0;
    lines_.clear();
    by_name_.clear();
}

void flo_list_index::add(const flo_line& line, int64_t next)
{
    end_ = next;
    const std::string& t = line.text;
    if (t.empty() || t[0] == '~') return;
    auto n = uint32_t(lines_.size());
    lines_.push_back({line.start, false});
    ++unmarked_;
    if (line.too_long) return;
    by_name_.emplace(name_hash(t), n);
    if (t[0] == '^' || t[0] == '#') by_name_.emplace(name_hash(std::string_view(t).substr(1)), n);
}

void flo_list_index::add_tail(const flo_line& line)
{
    // Perhaps being appended: read again until it has its "\n".
    if (!line.text.empty() && line.text[0] != '~') tail_ = line;
}

void flo_list_index::catch_up(int fd, const struct stat& st)
{
    if (st.st_dev != dev_ || st.st_ino != ino_ || st.st_size < end_ ||
        (st.st_size > end_ && !ends_a_line(fd, end_)))
        reset(st);
    tail_.reset();
    if (st.st_size == end_) return;
    flo_line_reader reader(fd, end_, std::size_t(std::min<int64_t>(64 * 1024, st.st_size - end_ + 1)));
    flo_line line;
    bool complete = false;
    while (reader.next(&line, &complete)) {
        if (complete)
            add(line, reader.offset());
        else
            add_tail(line);
    }
}

std::vector<int64_t> flo_list_index::lines_naming(const char* file) const
{
    std::vector<int64_t> out;
    auto range = by_name_.equal_range(name_hash(file));
    for (auto it = range.first; it != range.second; ++it)
        if (!lines_[it->second].marked) out.push_back(lines_[it->second].start);
    return out;
}

void flo_list_index::marked(int64_t start)
{
    // Lines are added in file order: their starts ascend.
    auto it = std::lower_bound(lines_.begin(), lines_.end(), start,
                               [](const line_entry& e, int64_t s) { return e.start < s; });
    if (tail_ && tail_->start == start) tail_.reset();
    if (it == lines_.end() || it->start != start || it->marked) return;
    it->marked = true;
    --unmarked_;
}

}  // namespace mavex::spool
