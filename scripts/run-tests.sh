#!/usr/bin/env bash
# Installs, builds under AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The binkp frame reader, the argument parsers and whole answering sessions get a
# short fuzzing run first.
bash tests/protocol/fuzz/run_fuzz.sh "${MAVEX_FUZZ_SECONDS:-20}" build-fuzz
bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=Debug -DMAVEX_SANITIZE=ON -DMAVEX_WERROR=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build-test
ctest --output-on-failure -j "$(nproc)" --timeout 300
