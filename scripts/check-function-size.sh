#!/usr/bin/env bash
# Checks that no function of the program grows past the size the tree keeps:
# clang-tidy's readability-function-size (lines of a function, blank and
# comment lines counted) and readability-function-cognitive-complexity over
# every source of the program, tests left out. Prints each function over a
# threshold and exits 1 if there is one. The thresholds sit a little above
# the largest function of the tree; a function that needs more is split
# rather than the threshold raised. The tree is configured (not built) in
# build-tidy for its compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."
max_lines=90
max_complexity=65
dir=build-tidy
cmake -S . -B "$dir" -G Ninja -DMAVEX_TESTS=OFF >/dev/null
config="{CheckOptions: [
  {key: readability-function-size.LineThreshold, value: $max_lines},
  {key: readability-function-cognitive-complexity.Threshold, value: $max_complexity}]}"
python3 -c 'import json, sys; print("\0".join(e["file"] for e in json.load(open(sys.argv[1]))), end="")' \
  "$dir/compile_commands.json" |
  xargs -0 -P "$(nproc)" -n 4 clang-tidy -p "$dir" --quiet --config="$config" \
    --checks='-*,readability-function-size,readability-function-cognitive-complexity' \
    --warnings-as-errors='*' --header-filter="^$PWD/" \
    2> >(grep -v 'warnings\? \(generated\|treated as errors\)' >&2)
