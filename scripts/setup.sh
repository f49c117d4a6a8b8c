#!/usr/bin/env bash
# Installs every package the build and the tests need; safe to run again.
set -euo pipefail
packages=(cmake g++ ninja-build make pkg-config zlib1g-dev libperl-dev libssl-dev
          googletest libgtest-dev python3 dnsmasq-base iproute2 crashmail
          clang clang-format clang-tidy libclang-rt-14-dev util-linux
          tinyproxy dante-server microsocks squid bindfs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
