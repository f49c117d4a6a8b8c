#!/usr/bin/env bash
# Checks that includes point down the layers only:
#   platform <- core <- spool <- protocol <- net <- perl, service
# A file in one folder may include headers of its own folder and of the
# folders below it; perl and service do not include each other. Sub-folders
# belong to their top folder. Prints each offending line and exits 1 if there
# is one.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A rank=([platform]=0 [core]=1 [spool]=2 [protocol]=3 [net]=4 [perl]=5 [service]=5)
bad=0
for folder in "${!rank[@]}"; do
  [ -d "$folder" ] || continue
  while IFS=: read -r file line text; do
    target=${text#*\"}
    target=${target%%/*}
    [ -n "${rank[$target]+x}" ] || continue
    if [ "$target" != "$folder" ] && (( rank[$target] >= rank[$folder] )); then
      echo "$file:$line: $folder must not include $target: $text" >&2
      bad=1
    fi
  done < <(grep -rHnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z]+/' "$folder" || true)
done
exit $bad
