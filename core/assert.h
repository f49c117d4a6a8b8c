// assert: the check of a broken invariant, a bug in the daemon rather than
// a condition of its environment or its peers.
//
// MAVEX_ASSERT(cond, what) evaluates cond once; when it is false, the line
// "assertion failed at FILE:LINE: what (cond)" goes out through the fatal
// path of the logger (level 0), which runs the exit handler (busy flags and
// the pid file removed) and ends the process with status 1. Unlike the C
// library's assert it is never compiled out, and it never aborts without a
// log line. Expected outcomes (peer gone, disk full, bad input) are return
// values, never assertions.
// assert_failed(file, line, what, cond) is the fatal path behind it.
#pragma once

namespace mavex::core {

[[noreturn]] void assert_failed(const char* file, int line, const char* what, const char* cond);

}  // namespace mavex::core

#define MAVEX_ASSERT(cond, what)                                                      \
    do {                                                                              \
        if (!(cond)) ::mavex::core::assert_failed(__FILE__, __LINE__, (what), #cond); \
    } while (0)
