// Test helper: which run-time checker the test program was built with.
//
//   under_thread_sanitizer()  true in a ThreadSanitizer build, which reports
//                             a deliberate misuse (unlocking a free mutex)
//                             itself and gives threads larger stacks.
#pragma once

namespace mavex::test_support {

constexpr bool under_thread_sanitizer()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

}  // namespace mavex::test_support
