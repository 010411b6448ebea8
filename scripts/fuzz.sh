#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the fuzz preset) and runs each for
# a bounded time (seconds, default 60), all at once, each from its seed corpus
# in fuzz/corpus/<target>: fuzz_session (the session's reader and the method
# layer), fuzz_tools (every tool's argument check and decoding), fuzz_upload
# (base64, file names, multipart framing), fuzz_http (the HTTP mode's
# connections: framing, routes, header checks, answers), fuzz_token (the
# OAuth mode's token and claim checks). Any finding (crash, sanitizer
# report, timeout, leak) fails the run and is kept as
# build/fuzz/<target>/crash-* etc.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-60}"
targets=(session tools upload http token)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
pids=()
for t in "${targets[@]}"; do
  work="build/fuzz/$t"
  mkdir -p "$work/corpus"
  (cd "$work" && exec ../fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
    -print_final_stats=1 corpus ../../../fuzz/corpus/"$t" 2>fuzz.log) &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  log="build/fuzz/${targets[$i]}/fuzz.log"
  if wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}:" >&2
    tail -12 "$log" >&2
  else
    echo "fuzz_${targets[$i]} found a fault:" >&2
    tail -50 "$log" >&2
    failed=1
  fi
done
exit "$failed"
