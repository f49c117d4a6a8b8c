#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted by the .clang-format at
# the top; prints each place that is not and exits 1 if there is one.
# `clang-format -i <files>` formats them. Build folders are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
find . \( -path './build*' -o -path './.git' \) -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run -Werror
