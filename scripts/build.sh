#!/usr/bin/env bash
# build.sh [release|asan|tsan|fuzz]: configures and builds one variant under build/<variant>.
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-release}
# A source that includes a component its target does not list fails the build before compiling.
python3 scripts/check_includes.py
# Let ccache share results between clones of the repository in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
case "$variant" in
  release) cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
           cmake --build build/release ;;
  asan)    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_SANITIZE=asan >/dev/null
           cmake --build build/asan ;;
  tsan)    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_SANITIZE=tsan >/dev/null
           cmake --build build/tsan --target qs_tsan_tests ;;
  fuzz)    cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_FUZZ=ON \
             -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
           cmake --build build/fuzz --target qs_fuzz_targets ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
