// inbound_names: final names of received files and their candidates.
//
// build_final_path writes "<inbound>/<name>" for a net name: escapes decoded,
// the inboundcase rule applied, control characters, "\", "/" and ":" made
// "_", a name that could leave the inbound or pose as a partial ("", ".",
// "..", "XXXXXXXX.hr"/".dt") made harmless, and a name too long for the path
// limit or the file system's name limit cut to fit (*cut, when given, tells
// whether it was); false when the inbound path leaves no room for a name.
// name_cursor_for and next_free_name step a final path through its candidate
// names in place (postfix ".1", ".2", ... without end, a long name giving up
// characters to a longer number; or a counter in the last characters of the
// name); 1 when there is a next candidate, 0 when they are used up or would
// not fit the buffer, the path limit or the file system's name limit.
// next_absent_name moves a final path on to a later candidate that does not
// exist, looking up a few dozen candidates however many namesakes there are
// (1, or 0 when none is free). have_file_already is 1 when one of the
// candidates holds a regular file (never a link) of the offered size and time
// (its path is left in found), else 0; always 0 for a name that had to be
// cut, as another name may have been cut to the same final path. Its walk is
// bounded by MAX_NAME_CANDIDATES. Where a final path has many namesakes, what
// its candidates hold is kept for the process (read again after a minute), so
// an offer looks at the candidates added since the last one and at the one
// file listed under its size and time, not at every namesake;
// note_received_namesake tells it of a file moved to one of the candidates of
// base_path (the final path before any candidate, as build_final_path made
// it) with that style.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mavex::spool {

constexpr int INBOUND_PATH_SIZE = 260;  // path buffers: at most 259 characters
constexpr int INBOUND_PATH_MAX = 259;
constexpr int MAX_NAME_CANDIDATES = 65536;

// rename-style values, and the style of mail names
enum rename_style : int { RENAME_POSTFIX = 0, RENAME_EXTENSION = 1, RENAME_MAIL = 2 };

// Where the counter or postfix of a final path sits: pos is the cursor,
// end one past the counted characters (the extension's dot for mail names).
struct name_cursor {
    std::size_t pos = 0;
    std::size_t end = 0;
};

bool build_final_path(char* buf, std::size_t size, const char* inbound, const char* netname, int inboundcase,
                      bool* cut = nullptr);

// The cursor for a final path: at the dot of ".xxx" for mail (style 2),
// else at the end of the path.
name_cursor name_cursor_for(const char* path, bool mail);
int next_free_name(char* path, std::size_t size, name_cursor* cursor, int style);
int next_absent_name(char* path, std::size_t size, name_cursor* cursor, int style);

int have_file_already(const char* netname, std::uint64_t size, std::int64_t mtime, const char* inbound,
                      char* found, std::size_t found_size, int style, int inboundcase);

void note_received_namesake(const char* base_path, int style, const char* path, std::uint64_t size,
                            std::int64_t mtime);

// 1 for mail names ("*.pkt", "*.?ic", arcmail, "*.req"): counted in hex
// before the extension.
int is_mail_name(const char* netname);

// Times of partials and received files match when equal or differing only
// in the lowest bit.
inline bool file_times_match(std::int64_t a, std::int64_t b) { return (a | 1) == (b | 1); }

}  // namespace mavex::spool
