#!/usr/bin/env bash
# Installs the pinned MCP SDK (once, into node_modules here, git-ignored) and
# runs the interop check against the given dorivane-mcp binary.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
if [[ ! -d node_modules/@modelcontextprotocol/sdk ]]; then
  npm ci --no-audit --no-fund --loglevel=error >&2
fi
exec node interop.mjs "$1"
