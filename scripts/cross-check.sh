#!/usr/bin/env bash
# The arm64 build under qemu-user-static: the server, the sandbox and the
# unit suites cross-built with Debian's cross toolchain (the arm64 preset),
# then, with the kernel starting arm64 programs through qemu
# (scripts/qemu-binfmt.sh), every CTest suite of that build that needs no
# sanitizer: the unit suites, the transcript tests through the arm64 server,
# the sandbox's suite and the SDK interop check against the arm64 server.
# Left out: the -http checks under the MCP tools (conformance, SDK clients,
# nginx scale-out; scripts/image-check.sh runs the conformance suite through
# the image), and the one case listed below that qemu-user cannot stand for.
#
#   scripts/cross-check.sh [-jN]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs="$(nproc)"
case "${1:-}" in
  -j*) jobs="${1#-j}" ;;
  "") ;;
  *) echo "usage: scripts/cross-check.sh [-jN]" >&2; exit 2 ;;
esac
scripts/setup.sh --test
scripts/qemu-binfmt.sh

cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j"$jobs" >/dev/null
file -b build/arm64/dorivane-mcp | grep -q 'ARM aarch64' || { echo "cross check: build/arm64/dorivane-mcp is not an arm64 program" >&2; exit 1; }
[[ "$(build/arm64/dorivane-mcp -version)" == "$(grep -o '"v[^"]*"' src/main/version.h | tr -d '"')" ]] ||
  { echo "cross check: the arm64 server does not run" >&2; exit 1; }
# Lifetime.UnreadAnswersAreChargedUntilWrittenAndNoneIsLost takes the memory
# budget as settled after 250 ms without change; under emulation the fake
# instance has not compressed its first answer by then, so the test reads 0
# held (with a 2 s wait it passes under qemu too; it passes on x86-64).
ctest --test-dir build/arm64 -j"$jobs" --timeout 600 --output-on-failure \
  -E '^(http_conformance|http_sdk_clients|http_scaleout_nginx|Lifetime\.UnreadAnswersAreChargedUntilWrittenAndNoneIsLost)$'
echo "cross check: arm64 suites passed under qemu"
