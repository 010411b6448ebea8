#!/usr/bin/env bash
# Builds the release programs and, from the same install tree, the Debian
# package and the release archive into dist/:
#   dist/dorivane-mcp_<version>-1_<arch>.deb
#   dist/dorivane-mcp-<version>-linux-<machine>.tar.gz
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh --package
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
rm -rf dist
cpack --config build/release/CPackConfig.cmake -B "$PWD/dist" >/dev/null
rm -rf dist/_CPack_Packages
ls -1 dist
