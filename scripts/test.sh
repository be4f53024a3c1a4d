#!/usr/bin/env bash
# Builds msgkit and runs every test: the normal build, the same with shared
# libraries, an address+undefined sanitizer build, the platform layer under
# the thread sanitizer, and the fuzzers for a short while.  Every build
# treats warnings as errors.  Usage: scripts/test.sh [build-root]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$here/out}
jobs=$(nproc)
"$here/scripts/setup.sh"

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMSGKIT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== build and test"
build "$root/release"
# Every label, the gateway's included: its tests start their own
# nats-server on loopback ports (setup.sh installs it) and skip themselves
# where nats-server or libnats is missing.
(cd "$root/release" && ctest -j"$jobs" --output-on-failure --timeout 300)

echo "== shared libraries"
build "$root/shared" -DBUILD_SHARED_LIBS=ON -DMSGKIT_BUILD_BENCHMARKS=OFF
(cd "$root/shared" && ctest -j"$jobs" --output-on-failure --timeout 300)

echo "== address and undefined-behaviour sanitizers"
# The gateway tests run here too: the gateway and the kit's processes are
# sanitized, nats-server (a Go program) is not.
# Without libsystemd here, so that the platform's own notification sender is
# tested too.
build "$root/asan" -DMSGKIT_SANITIZE=address -DMSGKIT_BUILD_BENCHMARKS=OFF -DMSGKIT_WITH_SYSTEMD=OFF
(cd "$root/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest -j"$jobs" --output-on-failure --timeout 600 -LE nosanitize)

echo "== thread sanitizer on the platform layer"
# Only the platform label: the gateway's threads are covered by the
# address sanitizer stage, and libnats itself is not instrumented, so the
# thread sanitizer would see only half of each exchange.
build "$root/tsan" -DMSGKIT_SANITIZE=thread -DMSGKIT_BUILD_BENCHMARKS=OFF
(cd "$root/tsan" && TSAN_OPTIONS=halt_on_error=1 ctest -j"$jobs" --output-on-failure --timeout 600 -L platform)

echo "== fuzzers, briefly"
build "$root/fuzz" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DMSGKIT_BUILD_FUZZERS=ON \
  -DMSGKIT_BUILD_TESTS=OFF -DMSGKIT_BUILD_BENCHMARKS=OFF
for fuzzer in "$root"/fuzz/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="$here/fuzz/corpus/${name#fuzz_}"
  mkdir -p "$root/fuzz/work-$name"
  dirs=("$root/fuzz/work-$name")
  [ -d "$corpus" ] && dirs+=("$corpus")
  "$fuzzer" -max_total_time="${MSGKIT_FUZZ_SECONDS:-30}" "${dirs[@]}" >"$root/fuzz/$name.log" 2>&1 ||
    { tail -50 "$root/fuzz/$name.log"; exit 1; }
  tail -1 "$root/fuzz/$name.log"
done
echo "== all tests passed"
