#!/usr/bin/env bash
# The project's C++ sources against its style: clang-format (.clang-format)
# must leave every file as it is. (clang-tidy 19 with .clang-tidy:
#   run-clang-tidy-19 -p build/release -quiet 'src/|sandbox/'
# after configuring the release preset.)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t sources < <(find src tests sandbox fuzz bench -name '*.cpp' -o -name '*.h' | sort)
fi
clang-format --dry-run -Werror "${sources[@]}"
echo "lint: ${#sources[@]} files formatted as .clang-format says"

