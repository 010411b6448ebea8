#!/usr/bin/env bash
# The project's C++ sources against its style and its checks:
#   1. clang-format (.clang-format) must leave every file as it is;
#   2. clang-tidy 19 (.clang-tidy) must report nothing on the sources of the
#      two programs (src/, sandbox/), compiled as the release build compiles
#      them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t sources < <(find src tests sandbox fuzz bench -name '*.cpp' -o -name '*.h' | sort)
fi
clang-format --dry-run -Werror "${sources[@]}"
echo "lint: ${#sources[@]} files formatted as .clang-format says"

cmake --preset release >/dev/null  # the compile commands
log="build/clang-tidy.log"
if ! run-clang-tidy-19 -p build/release -quiet -j"$(nproc)" 'src/|sandbox/' >"$log" 2>&1; then
  grep -E '(error|warning):' "$log" | sort -u >&2 || tail -n 30 "$log" >&2
  echo "lint: clang-tidy found the above (full output in $log)" >&2
  exit 1
fi
echo "lint: clang-tidy reports nothing"
