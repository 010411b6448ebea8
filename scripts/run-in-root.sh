#!/usr/bin/env bash
# Runs a program of a root file system the way a container runtime starts
# one: in fresh mount and PID namespaces, with a /proc of its own and the
# machine's /dev, chrooted, as the given user, with only the environment
# given. Its network is this machine's, so it reaches services on loopback
# here. Standard input and output pass through; SIGTERM and SIGINT are
# handed on to it.
#
#   scripts/run-in-root.sh [--no-init] [--user UID:GID] [--env NAME=VALUE]... [--pass NAME]... ROOT PROGRAM [ARG...]
#
# --pass NAME takes NAME from the caller's environment when it is set there
# (as `podman run -e NAME` does). --no-init makes the program itself PID 1,
# as a runtime does without --init: it then sees only the signals it has a
# handler for or blocks, and a program running as another user outlives a
# caller killed with SIGKILL. Needs root; the mounts end with the namespace.
set -euo pipefail
user=""
env=()
init=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --no-init) init=0; shift ;;
    --user) user="$2"; shift 2 ;;
    --env) env+=("$2"); shift 2 ;;
    --pass)
      if [[ -n "${!2+set}" ]]; then env+=("$2=${!2}"); fi
      shift 2 ;;
    *) break ;;
  esac
done
[[ $# -ge 2 ]] || { echo "usage: run-in-root.sh [--no-init] [--user UID:GID] [--env N=V]... [--pass N]... ROOT PROGRAM [ARG...]" >&2; exit 2; }
root="$(realpath "$1")"
shift
chroot_bin="$(command -v chroot)"
mount_bin="$(command -v mount)"
userspec=()
[[ -n "$user" ]] && userspec=(--userspec="$user")

# In the new namespaces a shell is PID 1, as `podman run --init` gives a
# container an init: it mounts /proc and /dev, starts the program chrooted,
# hands SIGTERM and SIGINT on to it and exits with its status. When the
# shell ends, the kernel ends every process of the namespace, and the shell
# ends with unshare (--kill-child), unshare with this script (--pdeathsig):
# nothing outlives a killed caller, even a program running as another user.
# shellcheck disable=SC2016  # expanded by the inner shell
inner='"$1" --rbind /dev "$3/dev" && "$1" -t proc proc "$3/proc" || exit 125
c="$2"
shift 3
exec 3<&0
"$c" "$@" 0<&3 3<&- &
exec 3<&-
p=$!
trap "kill -TERM $p 2>/dev/null" TERM
trap "kill -INT $p 2>/dev/null" INT
while :; do
  wait "$p"
  s=$?
  kill -0 "$p" 2>/dev/null || break
done
exit "$s"'
if [[ "$init" == 0 ]]; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  inner='"$1" --rbind /dev "$3/dev" && "$1" -t proc proc "$3/proc" || exit 125
c="$2"
shift 3
exec "$c" "$@"'
fi
# Started in the background so that signals can be handed on; the explicit
# redirection keeps standard input, which a background job would lose.
setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child \
  env -i "${env[@]}" /bin/sh -c "$inner" sh "$mount_bin" "$chroot_bin" "$root" "${userspec[@]}" "$root" "$@" <&0 &
runner=$!
forward() {
  local child
  child="$(cat "/proc/$runner/task/$runner/children" 2>/dev/null || true)"
  [[ -n "$child" ]] && kill -s "$1" $child 2>/dev/null || true
}
trap 'forward TERM' TERM
trap 'forward INT' INT
status=0
while true; do
  wait "$runner" && status=0 || status=$?
  # wait returns early (above 128) when a trapped signal arrives.
  kill -0 "$runner" 2>/dev/null || break
done
exit "$status"
