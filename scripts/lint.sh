#!/usr/bin/env bash
# The project's C++ sources against its style and its checks:
#   1. clang-format (.clang-format) must leave every file as it is;
#   2. clang-tidy 19 (.clang-tidy) must find nothing in the project's own
#      sources, src/ and sandbox/, compiled as the tidy preset configures them
#      (configured only: nothing is built).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t sources < <(find src tests sandbox fuzz bench -name '*.cpp' -o -name '*.h' | sort)
fi
clang-format --dry-run -Werror "${sources[@]}"
echo "lint: ${#sources[@]} files formatted as .clang-format says"

cmake --preset tidy >/dev/null
findings=build/tidy/clang-tidy.txt
status=0
run-clang-tidy-19 -p build/tidy -quiet -j"$(nproc)" '/(src|sandbox)/' >"$findings" 2>&1 || status=$?
# Every check is an error (.clang-tidy); a warning that escapes that still fails.
if [[ $status -ne 0 ]] || grep -qE ': (warning|error):' "$findings"; then
  grep -E -A3 ': (warning|error):' "$findings" || cat "$findings"
  echo "lint: clang-tidy found the above (status $status)" >&2
  exit 1
fi
checked=$(sed -n 's/^Running clang-tidy for \([0-9]*\) files.*/\1/p' "$findings")
if [[ -z "$checked" || "$checked" -eq 0 ]]; then
  cat "$findings"
  echo "lint: clang-tidy checked no files" >&2
  exit 1
fi
echo "lint: clang-tidy found nothing in the $checked files of src/ and sandbox/"
