#!/usr/bin/env bash
# The audit log's rotation with real tools, as logrotate does it: calls come
# in a steady stream, the file is renamed, SIGHUP is sent, more calls come.
# Every line of both files must parse as one JSON object (jq), with the
# members in their order; the lines together must be exactly the calls made,
# each once; the process must have lost none and said nothing of it.
#
#   tests/audit/rotate.sh stdio|http path/to/dorivane-mcp
#
# The instance is a closed port: every call fails at once as a tool error,
# and still makes its line. Needs jq (and curl for the HTTP mode); fails
# when one is missing.
set -euo pipefail
mode=${1:?stdio or http}
binary=${2:?the dorivane-mcp binary}
for tool in jq $([[ $mode == http ]] && echo curl); do
  command -v "$tool" >/dev/null || { echo "rotate.sh: $tool is missing (scripts/setup.sh --test installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
log=$work/audit.log
fail() { echo "rotate.sh ($mode): $*" >&2; exit 1; }

export DORIVANE_URL=http://127.0.0.1:1 DORIVANE_API_KEY=fixed-key DORIVANE_AUDIT_LOG=$log
unset DORIVANE_HTTP_TOKEN

# Waits until the log holds at least $1 lines.
wait_lines() {
  for _ in $(seq 1 1000); do
    [[ -f $log && $(wc -l <"$log") -ge $1 ]] && return 0
    sleep 0.01
  done
  fail "the log never reached $1 lines"
}

rotate() {
  mv "$log" "$log.1"
  kill -HUP "$pid"
}

expected=$work/expected
if [[ $mode == stdio ]]; then
  calls=300
  mkfifo "$work/in"
  "$binary" <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  exec 3>"$work/in"
  printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"rotate","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&3
  for i in $(seq 1 $calls); do
    printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"get_article","arguments":{"id":%d}}}\n' "$i" "$i" >&3
    if ((i == calls / 2)); then
      wait_lines $((calls / 4))
      rotate
    fi
    sleep 0.002
  done
  exec 3>&-
  status=0
  wait "$pid" || status=$?
  pid=
  ((status == 0)) || fail "exit status $status: $(cat "$work/err")"
  [[ ! -s $work/err ]] || fail "standard error is not empty: $(cat "$work/err")"
  answers=$(grep -c '"id":[1-9]' "$work/out" || true)
  ((answers == calls)) || fail "$answers answers to $calls calls"
  seq 1 $calls >"$expected"
  members='time,principal,client,id,tool,readOnly,deleting,outcome,durationMs'
else
  streams=4 each=60
  # Every call comes from one address: no rate limit here.
  DORIVANE_RATE_LIMIT=0 DORIVANE_RATE_LIMIT_WRITES=0 "$binary" -http 127.0.0.1:0 2>"$work/err" &
  pid=$!
  port=
  for _ in $(seq 1 500); do
    port=$(sed -n 's|^serving MCP on http://127\.0\.0\.1:\([0-9]*\)/mcp$|\1|p' "$work/err")
    [[ -n $port ]] && break
    sleep 0.01
  done
  [[ -n $port ]] || fail "did not start: $(cat "$work/err")"
  stream() {
    local s=$1 i id code
    for i in $(seq 1 $each); do
      id=$((s * 1000 + i))
      code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/mcp" \
        -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
        -H 'MCP-Protocol-Version: 2026-07-28' \
        --data '{"jsonrpc":"2.0","id":'"$id"',"method":"tools/call","params":{"name":"get_article","arguments":{"id":1},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}}')
      echo "$code" >>"$work/codes.$s"
      sleep 0.005
    done
  }
  streamers=()
  for s in $(seq 1 $streams); do
    stream "$s" &
    streamers+=($!)
  done
  wait_lines $((streams * each / 2))
  rotate
  for p in "${streamers[@]}"; do wait "$p"; done
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  ((status == 0)) || fail "exit status $status: $(cat "$work/err")"
  ok=$(cat "$work"/codes.* | grep -c '^200$' || true)
  ((ok == streams * each)) || fail "$ok of $((streams * each)) calls answered 200"
  ! grep -q '^audit log' "$work/err" || fail "the server reports lost lines: $(grep '^audit log' "$work/err")"
  for s in $(seq 1 $streams); do seq $((s * 1000 + 1)) $((s * 1000 + each)); done >"$expected"
  members='time,principal,request,id,tool,readOnly,deleting,outcome,durationMs'
fi

[[ -s $log.1 ]] || fail "nothing was written before the rotation"
[[ -s $log ]] || fail "nothing was written to the new file after SIGHUP"
for f in "$log.1" "$log"; do
  # -R: each physical line on its own; fromjson fails on a cut or joined one.
  jq -R -e 'fromjson | type == "object"' "$f" >/dev/null || fail "a line of $f is not one JSON object"
  bad=$(jq -R -r --arg m "$members" 'fromjson | select((keys_unsorted | join(",")) != $m or .tool != "get_article" or .outcome != "tool_error") | tostring' "$f")
  [[ -z $bad ]] || fail "unexpected lines in $f: $bad"
done
cat "$log.1" "$log" | jq -R -r 'fromjson | .id' | sort -n >"$work/ids"
diff -q "$expected" "$work/ids" >/dev/null ||
  fail "the lines are not the calls, each once: $(diff "$expected" "$work/ids" | head -5)"
echo "rotate.sh ($mode): $(wc -l <"$work/ids") lines, $(wc -l <"$log.1") before the rotation, $(wc -l <"$log") after"
