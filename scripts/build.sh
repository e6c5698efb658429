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
# The release build is profile-guided (QS_PGO=off builds it without a profile): an instrumented
# agent (build/release-pgo-gen) replays the bundled captures, and build/release compiles the
# per-packet components with the counts of that run. The counts are made afresh on every build,
# so they always belong to the sources being compiled; an object whose counts changed is removed,
# as ninja does not know a compile reads its .gcda (ccache hashes it, but the threaded training
# never repeats its counts exactly, so the profiled objects miss).
release_pgo() {
  local gen=build/release-pgo-gen use=build/release
  cmake -S . -B "$gen" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_PGO=generate >/dev/null
  cmake --build "$gen" --target qs-durid-odido
  find "$gen" -name '*.gcda' -delete
  echo "build.sh: training the instrumented agent on the bundled captures"
  bash scripts/pgo_train.sh "$gen/bin/qs-durid-odido"
  cmake -S . -B "$use" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_PGO=use >/dev/null
  local f rel
  # Counts of objects the training no longer reaches would be stale.
  while IFS= read -r f; do
    rel=${f#"$use"/}
    if [ ! -f "$gen/$rel" ]; then rm -f "$f" "${f%.gcda}.o"; fi
  done < <(find "$use" -name '*.gcda')
  while IFS= read -r f; do
    rel=${f#"$gen"/}
    if ! cmp -s "$f" "$use/$rel"; then
      mkdir -p "$(dirname "$use/$rel")"
      cp "$f" "$use/$rel"
      rm -f "$use/${rel%.gcda}.o"
    fi
  done < <(find "$gen" -name '*.gcda')
}

case "$variant" in
  release) if [ "${QS_PGO:-on}" = on ]; then
             release_pgo
           else
             cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_PGO= >/dev/null
           fi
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
