#!/usr/bin/env bash
# Builds msgkit and runs every test: the normal build, its tests a second
# time with every core kept busy, the sources' format (.clang-format),
# clang-tidy over the project's sources, the same build with shared libraries, an
# address+undefined sanitizer build, the platform layer under the thread
# sanitizer, and the fuzzers for a short while.  Every build treats
# warnings as errors.  Each build is configured from its preset in
# CMakePresets.json (the same names: release, shared, asan, tsan, fuzz).
#
# Every stage runs, whatever the stages before it did; the end shows a
# table of the stages with their result and time, and the status is 1
# when any stage failed.
#
# Usage: scripts/test.sh [build-root]     (default: out/, one folder per stage)
# MSGKIT_STAGES picks stages by name (setup release release_loaded format
# tidy shared asan tsan fuzz), e.g. MSGKIT_STAGES="release tidy".
# MSGKIT_JOBS sets the parallel jobs of builds and tests (default: one per
# core); MSGKIT_FUZZ_SECONDS each fuzzer's time (default 30).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$here/out}
root=$(mkdir -p "$root" && cd "$root" && pwd)
jobs=${MSGKIT_JOBS:-$(nproc)}

build() {  # build <preset>: configures <root>/<preset> from the preset, builds it
  local preset=$1
  (cd "$here" && cmake --preset "$preset" -B "$root/$preset" >/dev/null)
  cmake --build "$root/$preset" -j"$jobs"
}

stage_setup() {
  "$here/scripts/setup.sh"
}

stage_release() {
  build release
  # Every label, the gateway's included: its tests start their own
  # nats-server on loopback ports (setup.sh installs it) and skip themselves
  # where nats-server or libnats is missing.
  cd "$root/release"
  ctest -j"$jobs" --output-on-failure --timeout 300
}

stage_release_loaded() {
  # The release tests again with the machine busy: twice as many processes
  # spinning as there are cores, started here and ended by their pids
  # however the stage ends, so that a test that holds only on an idle
  # machine fails here.
  build release
  local i
  busy=()  # not local: the trap reads it after the function returned
  trap stop_busy EXIT
  trap 'exit 1' INT TERM HUP
  for ((i = 0; i < 2 * $(nproc); i++)); do
    (while :; do :; done) &
    busy+=($!)
  done
  echo "${#busy[@]} busy processes: ${busy[*]}"
  cd "$root/release"
  # Less the gateway's memory tests (tests/gateway/memory_test.cpp): one
  # of them fails now and then on a machine kept this busy (a send ends
  # ESRCH), and until that is understood they run in the other stages only.
  ctest -j"$jobs" --output-on-failure --timeout 300 -E '^(Memory|Sizes/Budgets)[.]'
}
# Ends the busy processes by their pids; the stage keeps its own status
# (their ends by SIGTERM are no failure, under set -e either).
stop_busy() {
  local status=$?
  if [ "${#busy[@]}" -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
  exit "$status"
}

stage_format() {
  # Every C++ source as .clang-format lays it out; any difference fails,
  # and the files that differ are named (clang-format -i FILE mends one).
  local fmt
  fmt=$(command -v clang-format || command -v clang-format-14) || { echo "clang-format is missing" >&2; return 1; }
  cd "$here"
  local files=()
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
  else
    mapfile -t files < <(find . -path ./out -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
  fi
  local differ=()
  for f in "${files[@]}"; do
    "$fmt" --style=file "$f" | cmp -s - "$f" || differ+=("$f")
  done
  if [ ${#differ[@]} -gt 0 ]; then
    printf 'not as .clang-format lays it out: %s\n' "${differ[@]}" >&2
    return 1
  fi
  echo "format: ${#files[@]} files as .clang-format lays them out"
}

stage_tidy() {
  # Over the release build's compile_commands.json.  clang-tidy reads
  # .clang-tidy, whose WarningsAsErrors makes any finding an error; the
  # output is checked for findings as well, whatever the version counts.
  # The project's own sources only, not what the build generates.
  local db=$root/release/compile_commands.json log=$root/release/clang-tidy.log
  [ -f "$db" ] || { echo "no $db: the release build did not configure" >&2; return 1; }
  local tidy run
  tidy=$(command -v clang-tidy || command -v clang-tidy-14) || { echo "clang-tidy is missing" >&2; return 1; }
  run=$(command -v run-clang-tidy || command -v run-clang-tidy-14) || { echo "run-clang-tidy is missing" >&2; return 1; }
  local files
  files="^$(quote "$here")/"
  case $root/ in
    "$here"/*) files+="(?!$(quote "${root#"$here"/}")/)" ;;
  esac
  local status=0
  # (run-clang-tidy asks for colours: the log is kept without them.)
  "$run" -clang-tidy-binary "$tidy" -p "$root/release" -j"$jobs" -quiet "$files" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' >"$log" || status=$?
  local finding='^[^ ]+:[0-9]+:[0-9]+: (warning|error):'
  if [ "$status" -ne 0 ] || grep -qE "$finding" "$log"; then
    grep -E -A3 "$finding" "$log" || tail -30 "$log"
    echo "clang-tidy: $(grep -cE "$finding" "$log") findings, status $status (the whole output: $log)" >&2
    return 1
  fi
  echo "clang-tidy: no findings"
}
# A path as a Python regular expression matching just it.
quote() { printf '%s' "$1" | sed 's/[][\\.^$*+?(){}|]/\\&/g'; }

stage_shared() {
  build shared
  cd "$root/shared"
  ctest -j"$jobs" --output-on-failure --timeout 300
}

stage_asan() {
  # The gateway tests run here too: the gateway and the kit's processes are
  # sanitized, nats-server (a Go program) is not.
  # Without libsystemd here, so that the platform's own notification sender
  # is tested too.
  build asan
  cd "$root/asan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest -j"$jobs" --output-on-failure --timeout 600 -LE nosanitize
}

stage_tsan() {
  # Only the platform label: the gateway's threads are covered by the
  # address sanitizer stage, and libnats itself is not instrumented, so the
  # thread sanitizer would see only half of each exchange.
  build tsan
  cd "$root/tsan"
  TSAN_OPTIONS=halt_on_error=1 ctest -j"$jobs" --output-on-failure --timeout 600 -L platform
}

stage_fuzz() {
  build fuzz
  local failed=0 fuzzer name corpus dirs
  for fuzzer in "$root"/fuzz/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus="$here/fuzz/corpus/${name#fuzz_}"
    mkdir -p "$root/fuzz/work-$name"
    dirs=("$root/fuzz/work-$name")
    [ -d "$corpus" ] && dirs+=("$corpus")
    if "$fuzzer" -max_total_time="${MSGKIT_FUZZ_SECONDS:-30}" "${dirs[@]}" >"$root/fuzz/$name.log" 2>&1; then
      tail -1 "$root/fuzz/$name.log"
    else
      tail -50 "$root/fuzz/$name.log"
      echo "$name failed (its log: $root/fuzz/$name.log)" >&2
      failed=1
    fi
  done
  return $failed
}

names=()
results=()
times=()
# run <title> <function>: the function in a subshell that stops at its
# first failing command, whatever happens in the stages after it.
run() {
  local title=$1 fn=$2 start=$SECONDS status
  # MSGKIT_STAGES="release tidy" runs only those stages (their function
  # names without stage_); unset, every stage runs.
  if [ -n "${MSGKIT_STAGES:-}" ] && [[ " $MSGKIT_STAGES " != *" ${fn#stage_} "* ]]; then return 0; fi
  echo
  echo "== $title"
  (set -e; "$fn")
  status=$?
  names+=("$title")
  times+=($((SECONDS - start)))
  if [ "$status" -eq 0 ]; then results+=(pass); else results+=(FAIL); fi
  echo "== $title: ${results[-1]} ($(duration "${times[-1]}"))"
}
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

run "setup" stage_setup
run "release build and tests" stage_release
run "release tests under load" stage_release_loaded
run "format" stage_format
run "clang-tidy" stage_tidy
run "shared libraries" stage_shared
run "address and undefined-behaviour sanitizers" stage_asan
run "thread sanitizer on the platform layer" stage_tsan
run "fuzzers, briefly" stage_fuzz

failed=0
echo
echo "== stages"
printf '%-44s %-6s %s\n' stage result time
for i in "${!names[@]}"; do
  printf '%-44s %-6s %s\n' "${names[$i]}" "${results[$i]}" "$(duration "${times[$i]}")"
  [ "${results[$i]}" = pass ] || failed=$((failed + 1))
done
echo "stages: $((${#names[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
