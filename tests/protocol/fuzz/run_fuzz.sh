#!/usr/bin/env bash
# Builds the binkp fuzz targets with clang and libFuzzer and runs each one
# briefly, starting from the corpus here; every input under regressions/ is
# replayed first. A crash leaves its input in the build folder (crash-*):
# copy it to regressions/ so it is replayed from then on.
#
# Usage: tests/protocol/fuzz/run_fuzz.sh [seconds per target] [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-30}
build=$(realpath -m "${2:-$root/build-fuzz}")
if ! command -v clang++ >/dev/null; then
  echo "clang++ is not installed (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DMAVEX_TESTS=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >/dev/null
cmake --build "$build" --target mavex_protocol >/dev/null
libs=("$build/protocol/libmavex_protocol.a" "$build/spool/libmavex_spool.a" "$build/core/libmavex_core.a"
      "$build/platform/libmavex_platform.a")
unset MAVEX_LOG
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in frames args session; do
  exe="$build/${target}_fuzz"
  clang++ -std=c++20 $flags -fsanitize=fuzzer -I"$root" "$here/${target}_fuzz.cpp" "${libs[@]}" -lz -lpthread -lresolv -o "$exe"
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  cp -n "$here/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  if compgen -G "$here/regressions/${target}-*" >/dev/null; then
    "$exe" "$here/regressions/${target}"-* >/dev/null 2>&1 || { echo "regression input of $target fails" >&2; "$exe" "$here/regressions/${target}"-*; exit 1; }
  fi
  (cd "$build" && "$exe" -max_total_time="$seconds" -max_len=70000 -timeout=20 -rss_limit_mb=4096 "$corpus" 2>&1 | tail -n 3)
  echo "fuzz target $target: ${seconds}s without a crash"
done
