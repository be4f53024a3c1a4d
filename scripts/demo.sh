#!/usr/bin/env bash
# Builds what the demo runs and runs it: servers and clients as separate
# processes, talking over the message-passing layer in a private name
# directory.  Every line a process prints comes labelled with its name.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/out/release}
"$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The executables below, not the tests and benchmarks beside them.
cmake --build "$build" -j"$(nproc)" --target \
  server program program-client procedural-program procedural-program-client sample sample-client msgkit use

bin="$build/bin"
export PATH="$bin:$PATH"
export MSGKIT_NAME_DIR=$(mktemp -d /tmp/msgkit-demo-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$MSGKIT_NAME_DIR"' EXIT

# Prefixes each line it reads with "[NAME] ", as soon as it reads it.
label() { sed -u "s/^/[$1] /"; }
# A client in the foreground: its command, then its lines labelled; its
# exit status is the step's (pipefail).
step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@" 2>&1 | label "$1"; }
# A server in the background, its lines labelled; $! is the server's pid.
serve() { "$@" > >(label "$1") 2>&1 & }
# Returns as soon as the server has attached its name.
wait_for() { msgkit --quiet --timeout 10000 wait "$1"; }

echo "Name directory: $MSGKIT_NAME_DIR"

step use program
serve program; wait_for program
step program-client
step program-client -s
wait

serve procedural-program; wait_for program
step procedural-program-client -s
wait

serve sample -f -p 7; wait_for sample
step sample-client
step sample-client vectors "abc" 2 stop
wait

# The operator's tool: list the servers, call them, watch one, stop them.
serve server; wait_for server
serve program; wait_for program
serve sample -p 7; wait_for sample
step msgkit list
step msgkit status sample
step msgkit send program 0x300
step msgkit send --reply-size 4 sample 0x303 0000 i32:5
step msgkit send server 0x300 || echo "(exit status $?: the server does not serve that type)"
step msgkit ping -n 500 program
step msgkit watch --count 2 sample
step msgkit stop program
step msgkit stop --pulse sample
step msgkit stop server
step msgkit list
wait

serve server; pid=$!; wait_for server
printf '\n\033[1m$ kill -TERM %s   # the server ends with its message and status 1\033[0m\n' "$pid"
kill -TERM "$pid"; wait "$pid" || echo "(exit status $?)"
echo
echo "demo done"
