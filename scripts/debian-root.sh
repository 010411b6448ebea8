#!/usr/bin/env bash
# Makes a minimal Debian root file system (debootstrap --variant=minbase) to
# try the packages and programs in, once: a root that is complete is kept.
#
#   scripts/debian-root.sh SUITE DIR       e.g. trixie build/roots/trixie
#
# The mirror is the one apt on this machine takes its own release from, so
# that the root comes from where the machine's packages come from.
set -euo pipefail
suite="$1"
root="$2"
[[ -f "$root/.complete" ]] && exit 0
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
# shellcheck disable=SC2016  # apt-get expands $(...) in its own format
mirror="$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
  awk -v release="$codename" '$2 == release && $3 == "main" { print $1; exit }')"
[[ -n "$mirror" ]] || { echo "debian-root: apt on this machine names no mirror of $codename" >&2; exit 1; }
rm -rf "$root"
mkdir -p "$root"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -20 "$root.log" >&2; exit 1; }
touch "$root/.complete"
