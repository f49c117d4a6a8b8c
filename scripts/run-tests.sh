#!/usr/bin/env bash
# Installs, checks the include direction, the format and the size of
# functions, fuzzes briefly, builds a warning-free Release, then builds and
# runs every test under AddressSanitizer with UndefinedBehaviorSanitizer and
# again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check-includes.sh
bash scripts/check-format.sh
bash scripts/check-function-size.sh
# The binkp frame reader, the argument parsers and whole answering sessions get a
# short fuzzing run first.
bash tests/protocol/fuzz/run_fuzz.sh "${MAVEX_FUZZ_SECONDS:-20}" build-fuzz
bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DMAVEX_WERROR=ON
bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=Debug -DMAVEX_SANITIZE=ON -DMAVEX_WERROR=ON
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DMAVEX_TSAN=ON -DMAVEX_WERROR=ON
# Sanitizer reports are written to files: a detached service, or a daemon
# whose exit status a test does not read, would otherwise report to nobody.
# Every report is printed, and any report fails the run.
run_suite() {
  local dir=$1 reports status=0
  shift
  reports=$(mktemp -d)
  (
    cd "$dir"
    export ASAN_OPTIONS=$ASAN_OPTIONS:log_path=$reports/asan
    export UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$reports/ubsan
    export TSAN_OPTIONS=$TSAN_OPTIONS:log_path=$reports/tsan
    ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
  ) || status=$?
  if grep -l 'SUMMARY: ' "$reports"/* >/dev/null 2>&1; then
    for f in "$reports"/*; do
      echo "---- sanitizer report $(basename "$f")"
      cat "$f"
    done
    status=1
  fi
  rm -rf "$reports"
  return "$status"
}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=$PWD/tests/support/tsan.supp}
status=0
run_suite build-test || status=1
# The allocation tests ask for impossible sizes on purpose; the product
# handles a null return itself. The break-handler and signal-thread tests
# start the signal thread in a child forked from the many-threaded test
# program, which the thread checker does not support (its signals may never
# arrive there, or arrive after the child gave up); the first run covers
# them.
run_suite build-tsan -E '^(core[.]BreakHandlers|platform[.]SignalThread)$' || status=1
exit "$status"
