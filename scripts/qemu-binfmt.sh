#!/usr/bin/env bash
# Lets this machine's kernel start arm64 programs through qemu-user-static,
# as installing that package does on a system booted with systemd
# (systemd-binfmt reads the same /usr/lib/binfmt.d/qemu-aarch64.conf): the
# binfmt_misc file system is mounted where it is not, and the entry added
# where it is missing. Programs that start arm64 programs (tests running the
# server, the SDK client) then need nothing of their own.
set -euo pipefail
misc=/proc/sys/fs/binfmt_misc
if [[ ! -e "$misc/register" ]]; then
  mount -t binfmt_misc binfmt_misc "$misc"
fi
if [[ ! -e "$misc/qemu-aarch64" ]]; then
  conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  [[ -f "$conf" ]] || { echo "qemu-binfmt: no $conf: scripts/setup.sh --package installs qemu-user-static" >&2; exit 1; }
  grep -v '^#' "$conf" >"$misc/register"
fi
grep -qx enabled "$misc/qemu-aarch64" || { echo "qemu-binfmt: the qemu-aarch64 entry is not enabled" >&2; exit 1; }
