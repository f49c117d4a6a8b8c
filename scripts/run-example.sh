#!/usr/bin/env bash
# Installs, builds and runs the daemon on the example configuration (loopback only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAVEX_TESTS=OFF
mkdir -p example/spool{,-peer}/{inbound,inbound-nonsecure,temp-inbound,outbound,log}
cd example
exec ../build/mavex "$@" mavex.cfg
