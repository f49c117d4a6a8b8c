#!/usr/bin/env bash
# Installs, checks the include direction, fuzzes briefly, builds a warning-free
# Release, then builds and runs every test under AddressSanitizer with
# UndefinedBehaviorSanitizer and again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check-includes.sh
# The binkp frame reader, the argument parsers and whole answering sessions get a
# short fuzzing run first.
bash tests/protocol/fuzz/run_fuzz.sh "${MAVEX_FUZZ_SECONDS:-20}" build-fuzz
bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DMAVEX_WERROR=ON
bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=Debug -DMAVEX_SANITIZE=ON -DMAVEX_WERROR=ON
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DMAVEX_TSAN=ON -DMAVEX_WERROR=ON
(
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  cd build-test
  ctest --output-on-failure -j "$(nproc)" --timeout 300
)
# The allocation tests ask for impossible sizes on purpose; the product
# handles a null return itself. The break-handler and signal-thread tests
# start the signal thread in a child forked from the many-threaded test
# program, which the thread checker does not support (its signals may never
# arrive there, or arrive after the child gave up); the first run covers
# them.
(
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1}
  cd build-tsan
  ctest --output-on-failure -j "$(nproc)" --timeout 300 -E '^(core[.]BreakHandlers|platform[.]SignalThread)$'
)
