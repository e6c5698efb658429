#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and fuzz.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential g++ cmake ninja-build ccache pkg-config git
  clang-19 libclang-rt-19-dev
  # libraries
  libpcap-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libsnappy-dev libzstd-dev
  libre2-dev liblzma-dev nlohmann-json3-dev libgoogle-perftools-dev libcap-dev libdeflate-dev
  prometheus-cpp-dev libcivetweb-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libbson-dev google-perftools
  time tcpdump libcap2-bin util-linux iproute2 python3 python3-pymongo python3-snappy tshark golang-go openssl
  prometheus chromium dpkg-dev fakeroot systemd file
)
# Node.js may already come from another packaging on the machine; Debian's npm conflicts with
# that, so only ask for Debian's when no node/npm is there at all.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Test peers that come from npm are installed by the tools that use them.
for d in tools/*/; do
  if [[ -f "$d/package.json" && -f "$d/package-lock.json" && ! -d "$d/node_modules" ]]; then
    (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
echo "setup: ok"
