#!/usr/bin/env bash
# Builds the release binaries, starts the sandbox instance on a free loopback
# port with a random API key, and runs one editorial workflow through the real
# dorivane-mcp over its stdio (scripts/demo.py prints the transcript). Exits 0
# only when every step did what it says. The sandbox is stopped on every exit.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# One line per build stage; the tools' own output goes to a log that is named
# when a stage fails.
mkdir -p build
log="build/demo-build.log"
: >"$log"
stage() {
  local what="$1"
  shift
  printf '%s ... ' "$what"
  if "$@" >>"$log" 2>&1; then
    echo done
  else
    echo failed
    echo "demo: $what failed; the full log is $log" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}
stage "Installing the build tools that are missing" scripts/setup.sh
stage "Configuring the release build" cmake --preset release
stage "Building dorivane-mcp and dorivane-sandbox" cmake --build --preset release -j"$(nproc)"

server=build/release/dorivane-mcp
sandbox=build/release/sandbox/dorivane-sandbox
[[ -x "$server" && -x "$sandbox" ]] || { echo "demo: the build left no $server or $sandbox" >&2; exit 1; }

workdir="$(mktemp -d)"
sandbox_pid=""
stop_sandbox() {
  if [[ -n "$sandbox_pid" ]] && kill -0 "$sandbox_pid" 2>/dev/null; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap stop_sandbox EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A fresh key for this run; it reaches the sandbox and the server only through
# their environments and is never printed.
key="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
DORIVANE_API_KEY="$key" "$sandbox" --port 0 --port-file "$workdir/port" >"$workdir/sandbox.log" 2>&1 &
sandbox_pid=$!

for _ in $(seq 100); do
  [[ -s "$workdir/port" ]] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { echo "demo: the sandbox did not start:" >&2; cat "$workdir/sandbox.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$workdir/port" ]] || { echo "demo: the sandbox wrote no port within 10 s" >&2; exit 1; }
port="$(grep -o '[0-9]\+' "$workdir/port" | tail -n 1)"
echo
echo "Sandbox instance listening on 127.0.0.1:$port (pid $sandbox_pid)"

status=0
DORIVANE_URL="http://127.0.0.1:$port" DORIVANE_API_KEY="$key" python3 scripts/demo.py --binary "$server" || status=$?
if [[ $status -ne 0 ]]; then
  echo "sandbox log:" >&2
  tail -n 20 "$workdir/sandbox.log" >&2 || true
fi
exit "$status"
