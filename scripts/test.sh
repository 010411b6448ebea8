#!/usr/bin/env bash
# Sets up what the tests need, then runs every test:
#   1. the test build under AddressSanitizer and UndefinedBehaviorSanitizer, all
#      suites through CTest (unit suites, the transcript tests through the real
#      binary, the interop check under the official MCP SDK client, the
#      sandbox's suite);
#   2. the concurrency suites again under ThreadSanitizer;
#   3. the packages: both built, lintian, their contents, the programs and the
#      interop check from each unpacked package (scripts/package-check.sh);
#      with the arm64 packages, two builds compared, the glibc floor, the
#      units under systemd-analyze, and the packages installed, run and
#      purged in Debian 13 and 12 roots (arm64 in Debian 13, under qemu);
#   3b. the arm64 build's suites, transcript tests and interop check under
#      qemu-user-static (scripts/cross-check.sh);
#   3c. the container image, unpacked and run as a runtime would, under the
#      interop check and the HTTP conformance run (scripts/image-check.sh);
#   4. the libFuzzer targets (the message reader and dispatch, the tool
#      arguments, the upload's local work), side by side for a bounded time;
#   5. the sources against the style and clang-tidy (scripts/lint.sh), last,
#      so that every test has run when a formatting slip or a finding stops
#      the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh --test
jobs="$(nproc)"

cmake --preset test >/dev/null
cmake --build --preset test -j"$jobs"
ctest --preset test -j"$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs" --target client_test mcp_test http_test audit_test ops_test
for suite in client_test mcp_test http_test audit_test ops_test; do
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" build/tsan/tests/$suite --gtest_brief=1
done

scripts/package-check.sh -j"$jobs"
scripts/cross-check.sh -j"$jobs"
scripts/image-check.sh

scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
scripts/lint.sh
echo "all tests passed"
