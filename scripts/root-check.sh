#!/usr/bin/env bash
# Tries the packages and the release archive of dist/ in a Debian root file
# system (scripts/debian-root.sh, amd64), as an operator would use them:
#
#   scripts/root-check.sh [SUITE [ARCH]]   trixie (Debian 13, the default) or bookworm (12);
#                                          amd64 (the default) or arm64
#
# arm64 packages go into the same root through multiarch, with their
# dependencies for arm64, and their programs run under qemu-user-static
# (scripts/qemu-binfmt.sh).
#
#  1. both packages installed with apt, their dependencies from Debian's
#     mirror: the files they put in place, the environment template (mode
#     0600, a conffile); the maintainer scripts neither enable nor start the
#     service;
#  2. the packaged server under the SDK interop check, and the sandbox
#     answering, both run inside the root;
#  3. after the units are enabled (the links systemctl enable makes), remove
#     stops the services and keeps the environment file; purge leaves
#     nothing of either package behind;
#  4. the archive copied under /usr/local of the root: its programs, its unit
#     naming /usr/local/bin, the interop check on its server.
# The file lists of steps 1 and 3 are kept in build/roots/SUITE-ARCH-check/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
suite="${1:-trixie}"
arch="${2:-amd64}"
case "$arch" in
  amd64) build=build/package ;;
  arm64) build=build/arm64 ;;
  *) echo "root check: no architecture $arch" >&2; exit 2 ;;
esac
# shellcheck disable=SC1090
source "$build/packaging/package.env"
deb_server="dist/dorivane-mcp_${deb_version}_$arch.deb"
deb_sandbox="dist/dorivane-sandbox_${deb_version}_$arch.deb"
archive="dist/$archive_name.tar.gz"
for f in "$deb_server" "$deb_sandbox" "$archive"; do
  [[ -f "$f" ]] || { echo "root check: no $f: run scripts/package.sh" >&2; exit 1; }
done

fail() {
  echo "root check ($suite, $arch): $*" >&2
  exit 1
}

scripts/debian-root.sh "$suite" "build/roots/$suite"
# A copy to change, so that the root itself stays as debootstrap made it.
out="build/roots/$suite-$arch-check"
root="$out/root"
rm -rf "$out"
mkdir -p "$out"
cp -a "build/roots/$suite" "$root"
in_root() {
  scripts/run-in-root.sh --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    --env DEBIAN_FRONTEND=noninteractive --env LC_ALL=C.UTF-8 "$root" "$@"
}
# A wrapper that runs a program of the root with the caller's environment
# (the interop check passes DORIVANE_URL, DORIVANE_API_KEY and PATH).
wrapper() {
  local name="$1" program="$2"
  printf '#!/bin/sh\nexec %q --pass DORIVANE_URL --pass DORIVANE_API_KEY --env PATH=/usr/bin:/bin %q %q "$@"\n' \
    "$PWD/scripts/run-in-root.sh" "$PWD/$root" "$program" >"$out/$name"
  chmod +x "$out/$name"
}
# systemctl as the maintainer scripts see it on a running system: it notes
# each call, and there is a /run/systemd/system. (The root has no systemd;
# dpkg runs the scripts with a PATH of its own, without /usr/local.)
mkdir -p "$root/run/systemd/system"
printf '#!/bin/sh\necho "$*" >>/var/log/systemctl.calls\n' >"$root/usr/bin/systemctl"
chmod +x "$root/usr/bin/systemctl"
find "$root" -xdev -path "$root/proc" -prune -o -print | sed "s|^$root||" | LC_ALL=C sort >"$out/before.txt"

# 1. Install.
mkdir -p "$root/tmp/dist"
cp "$deb_server" "$deb_sandbox" "$root/tmp/dist/"
if [[ "$arch" != "$(dpkg --print-architecture)" ]]; then
  scripts/qemu-binfmt.sh
  in_root dpkg --add-architecture "$arch"
fi
in_root apt-get update -qq >/dev/null || fail "apt-get update failed"
in_root apt-get install -y -qq --no-install-recommends "/tmp/dist/$(basename "$deb_server")" \
  "/tmp/dist/$(basename "$deb_sandbox")" >"$out/install.log" 2>&1 || { tail -20 "$out/install.log" >&2; fail "apt-get install failed"; }
for package in dorivane-mcp dorivane-sandbox; do
  in_root dpkg-query -W -f='${Status}\n' "$package:$arch" | grep -qx 'install ok installed' || fail "$package is not installed"
  in_root dpkg -L "$package:$arch" | LC_ALL=C sort >"$out/installed-$package.txt"
done
[[ "$(stat -c '%a %U' "$root/etc/dorivane-mcp/env")" == "600 root" ]] || fail "/etc/dorivane-mcp/env is not 0600 root"
in_root dpkg-query -W -f='${Conffiles}\n' dorivane-mcp | grep -q '^ /etc/dorivane-mcp/env ' ||
  fail "/etc/dorivane-mcp/env is not a conffile"
grep -qx -- '--system daemon-reload' "$root/var/log/systemctl.calls" || fail "postinst did not reload systemd"
if grep -E '(start|enable|restart).*dorivane' "$root/var/log/systemctl.calls"; then
  fail "installing enabled or started the service"
fi
[[ -z "$(find "$root/etc/systemd/system" -name 'dorivane-mcp*' 2>/dev/null)" ]] || fail "installing enabled a unit"

# 2. The packaged programs, run in the root.
wrapper deb-server /usr/bin/dorivane-mcp
[[ "$("$out/deb-server" -version)" == "$version" ]] || fail "the packaged server's -version is not $version"
tests/interop/run.sh "$PWD/$out/deb-server" >"$out/interop-deb.log" 2>&1 ||
  { tail -20 "$out/interop-deb.log" >&2; fail "the interop check failed on the packaged server"; }
scripts/run-in-root.sh --env PATH=/usr/bin:/bin "$root" dorivane-sandbox --port 0 --port-file /tmp/sandbox.port \
  --key root-check-key >"$out/sandbox.log" 2>&1 &
sandbox=$!
for _ in $(seq 100); do
  [[ -s "$root/tmp/sandbox.port" ]] && break
  sleep 0.1
done
port="$(cat "$root/tmp/sandbox.port" 2>/dev/null || true)"
[[ -n "$port" ]] || fail "the packaged sandbox did not start: $(cat "$out/sandbox.log")"
status="$(python3 - "$port" <<'EOF'
import sys, urllib.request, urllib.error
try:
    req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/v1/article/", headers={"Authorization": "Bearer root-check-key"})
    print(urllib.request.urlopen(req, timeout=5).status)
except urllib.error.HTTPError as e:
    print(e.code)
except Exception as e:
    print(f"no answer: {e}")
EOF
)"
kill -TERM "$sandbox"
wait "$sandbox" || fail "the packaged sandbox did not stop cleanly on SIGTERM"
[[ "$status" == 200 ]] || fail "the packaged sandbox answered GET /v1/article/ with $status"

# 3. Enable, remove, purge.
# The links `systemctl enable dorivane-mcp dorivane-mcp@8701` makes.
wants="$root/etc/systemd/system/multi-user.target.wants"
mkdir -p "$wants"
ln -s /usr/lib/systemd/system/dorivane-mcp.service "$wants/dorivane-mcp.service"
ln -s /usr/lib/systemd/system/dorivane-mcp@.service "$wants/dorivane-mcp@8701.service"
echo 'DORIVANE_URL=http://127.0.0.1:1' >>"$root/etc/dorivane-mcp/env"
: >"$root/var/log/systemctl.calls"
in_root apt-get remove -y -qq "dorivane-mcp:$arch" >"$out/remove.log" 2>&1 || { tail -20 "$out/remove.log" >&2; fail "apt-get remove failed"; }
grep -qx 'stop dorivane-mcp.service' "$root/var/log/systemctl.calls" || fail "remove did not stop dorivane-mcp.service"
grep -qx 'stop dorivane-mcp@\*.service' "$root/var/log/systemctl.calls" || fail "remove did not stop the template's processes"
[[ ! -e "$root/usr/bin/dorivane-mcp" ]] || fail "remove left the program"
[[ -f "$root/etc/dorivane-mcp/env" ]] || fail "remove took the changed environment file"
in_root apt-get purge -y -qq "dorivane-mcp:$arch" "dorivane-sandbox:$arch" >"$out/purge.log" 2>&1 || { tail -20 "$out/purge.log" >&2; fail "apt-get purge failed"; }
rm -f "$root/var/log/systemctl.calls" "$root/usr/bin/systemctl"
left="$(find "$root" -xdev -path "$root/proc" -prune -o -path "$root/var/log" -prune -o -path "$root/var/cache" -prune \
  -o -path "$root/var/lib/apt" -prune -o -path "$root/tmp/dist" -prune -o -iname '*dorivane*' -print | sed "s|^$root||")"
[[ -z "$left" ]] || fail "purge left: $left"
# What purging both packages (their dependencies stay) leaves that was not
# there before: only the dependencies' files, none of the packages'.
find "$root" -xdev -path "$root/proc" -prune -o -print | sed "s|^$root||" | LC_ALL=C sort >"$out/after-purge.txt"
for package in dorivane-mcp dorivane-sandbox; do
  while read -r path; do
    if [[ -f "$root$path" && ! -d "$root$path" ]]; then fail "purge left $path"; fi
  done <"$out/installed-$package.txt"
done
# 4. The archive under /usr/local, with the libraries the packages brought
# (purge leaves dependencies installed).
tar -xzf "$archive" -C "$out"
cp -r "$out/$archive_name/." "$root/usr/local/"
wrapper archive-server /usr/local/bin/dorivane-mcp
[[ "$("$out/archive-server" -version)" == "$version" ]] || fail "the archive's server's -version is not $version"
in_root /usr/local/bin/dorivane-sandbox --help >/dev/null 2>&1 || fail "the archive's sandbox does not start"
grep -qx 'ExecStart=/usr/local/bin/dorivane-mcp -http 127.0.0.1:8765' "$root/usr/local/lib/systemd/system/dorivane-mcp.service" ||
  fail "the archive's unit does not start /usr/local/bin/dorivane-mcp"
grep -qx 'EnvironmentFile=/usr/local/etc/dorivane-mcp/env' "$root/usr/local/lib/systemd/system/dorivane-mcp.service" ||
  fail "the archive's unit does not read /usr/local/etc/dorivane-mcp/env"
tests/interop/run.sh "$PWD/$out/archive-server" >"$out/interop-archive.log" 2>&1 ||
  { tail -20 "$out/interop-archive.log" >&2; fail "the interop check failed on the archive's server"; }
rm -rf "${out:?}/${archive_name:?}"

echo "root check ($suite, $arch): both packages installed, ran, were removed and purged; the archive ran"
