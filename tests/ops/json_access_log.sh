#!/usr/bin/env bash
# The JSON access log as a collector reads it: the real server in -http mode
# against the sandbox instance, with DORIVANE_LOG_FORMAT=json. Every line of
# standard error (the start lines of the metrics and of MCP among them) must
# parse with jq; X-Forwarded-For names the client only when the peer is a
# trusted proxy.
#   json_access_log.sh <dorivane-mcp> <dorivane-sandbox>
set -euo pipefail
binary="$1"
sandbox="$2"
for tool in jq curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL $tool is missing: run scripts/setup.sh --test" >&2; exit 1; }
done
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL $*" >&2; exit 1; }

# Waits for a line matching $2 in file $1; prints the first match.
await() {
  for _ in $(seq 1 500); do
    if grep -q -E "$2" "$1" 2>/dev/null; then grep -m1 -E "$2" "$1"; return 0; fi
    sleep 0.02
  done
  fail "no line matching $2 in $1: $(tail -c 2000 "$1" 2>/dev/null)"
}

key="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
"$sandbox" --port 0 --key "$key" >"$tmp/sandbox.out" 2>"$tmp/sandbox.err" </dev/null &
pids+=($!)
sandbox_port="$(await "$tmp/sandbox.out" '^PORT [0-9]+$' | cut -d' ' -f2)"

# Starts the server with the given trusted proxies; sets pid and port.
serve() {
  local name="$1" trusted="$2"
  env -i PATH="$PATH" DORIVANE_URL="http://127.0.0.1:$sandbox_port" DORIVANE_API_KEY="$key" \
    DORIVANE_LOG_FORMAT=json DORIVANE_TRUSTED_PROXIES="$trusted" DORIVANE_METRICS_ADDR=127.0.0.1:0 \
    "$binary" -http 127.0.0.1:0 >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pid=$!
  pids+=("$pid")
  port="$(await "$tmp/$name.err" '"msg":"serving MCP on http://127\.0\.0\.1:[0-9]+/mcp"' |
    jq -r '.msg' | sed -E 's#.*:([0-9]+)/mcp$#\1#')"
}

call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_articles","arguments":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}}'
ask() {
  local port="$1"
  shift
  curl -sS -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/mcp" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -H 'MCP-Protocol-Version: 2026-07-28' "$@" --data "$call"
}

for case in trusted untrusted; do
  if [[ "$case" == trusted ]]; then trusted="127.0.0.1"; want="203.0.113.9"; else trusted="10.0.0.0/8"; want="127.0.0.1"; fi
  serve "$case" "$trusted"
  [[ "$(ask "$port" -H 'X-Forwarded-For: 198.51.100.4, 203.0.113.9' -H 'X-Request-Id: ci-7' -A 'ci agent/1')" == 200 ]] ||
    fail "$case: the call was not answered with 200"
  [[ "$(ask "$port")" == 200 ]] || fail "$case: the second call was not answered with 200"
  kill -TERM "$pid"
  wait "$pid" || fail "$case: the server did not exit cleanly"
  # Every line is one JSON object.
  jq -e -s 'length > 0 and all(.[]; type == "object" and (.time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z$")))' \
    "$tmp/$case.err" >/dev/null || fail "$case: a line is not a JSON object with its time: $(cat "$tmp/$case.err")"
  calls="$(jq -c 'select(.mcpMethod == "tools/call")' "$tmp/$case.err")"
  [[ "$(jq -s length <<<"$calls")" == 2 ]] || fail "$case: want two access lines of tools/call, got: $calls"
  first="$(head -n1 <<<"$calls")"
  jq -e --arg want "$want" '(.remote | startswith($want)) and .status == 200 and .tool == "list_articles" and
      .requestId == "ci-7" and .userAgent == "ci agent/1" and .bytes > 0 and (.durationMs | type) == "number"' \
    <<<"$first" >/dev/null || fail "$case: the first call's line is not as expected (remote $want): $first"
  second="$(tail -n1 <<<"$calls")"
  jq -e '(.remote | startswith("127.0.0.1:")) and (.requestId | test("^[0-9a-f]{16}$"))' <<<"$second" >/dev/null ||
    fail "$case: the second call's line is not as expected: $second"
  jq -e -s 'any(.[]; .msg == "stopped")' "$tmp/$case.err" >/dev/null || fail "$case: no stop line"
  jq -e -s 'any(.[]; (.msg // "") | startswith("serving metrics on http://127.0.0.1:"))' "$tmp/$case.err" >/dev/null ||
    fail "$case: no start line of the metrics"
  grep -q "$key" "$tmp/$case.err" && fail "$case: the key appears in the log"
  echo "ok $case"
done
echo "PASS json access log"
