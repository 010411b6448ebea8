#!/usr/bin/env bash
# Builds the libFuzzer target with clang (the fuzz preset) and runs it for a bounded time
# (seconds, default 60) from the seed corpus in fuzz/corpus. Any finding
# (crash, sanitizer report, timeout, leak) fails the run and is kept as
# build/fuzz/crash-* etc.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-60}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target fuzz_session
work="build/fuzz/corpus"
mkdir -p "$work"
cd build/fuzz
./fuzz/fuzz_session -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
  -print_final_stats=1 corpus ../../fuzz/corpus 2>fuzz.log || { tail -50 fuzz.log >&2; exit 1; }
tail -12 fuzz.log >&2
