#!/usr/bin/env bash
# Installs the pinned packages of the -http checks (once, into node_modules
# here, git-ignored; a lock keeps parallel tests from installing twice) and
# runs one check:
#   run.sh conformance|sdk_clients|oauth|scaleout ARGS...
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in node npm; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL $tool is missing: run scripts/setup.sh --test" >&2; exit 1; }
done
check="$1"
shift
(
  flock 9
  if [[ ! -f "$here/node_modules/.installed" ]] || ! cmp -s "$here/package-lock.json" "$here/node_modules/.installed"; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >&2)
    cp "$here/package-lock.json" "$here/node_modules/.installed"
  fi
) 9>"$here/.install.lock"
exec node "$here/$check.mjs" "$@"
