#!/usr/bin/env bash
# Builds everything scripts/package.sh builds (amd64 and arm64, the image)
# and checks it:
#   - dist/SHA256SUMS holds every file and matches, and a second build of the
#     same commit in other folders gives the same bytes;
#   - the Debian packages of both architectures: lintian finds no error, the
#     control data (names, sections, only the dependencies the programs
#     need, maintainer scripts, the conffile), the environment file's mode;
#   - each program asks no more of the C library than its floor
#     (DORIVANE_GLIBC_FLOOR, highest symbol version by objdump -T), is
#     linked with full RELRO;
#   - the units pass systemd-analyze verify and its offline security check,
#     and the server's system calls (strace) stay inside their filter;
#   - each package and archive, unpacked, holds working programs (arm64 ones
#     under qemu), manual pages that render, the documentation and examples,
#     units naming its prefix, and a server that passes the SDK interop check;
#   - server.json against the registry's documented fields;
#   - the amd64 packages installed with apt in Debian 13 and Debian 12 roots,
#     the arm64 ones in the Debian 13 root through multiarch, run, removed
#     and purged there, and the archives run there (scripts/root-check.sh).
#
#   scripts/package-check.sh [-jN]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs="$(nproc)"
case "${1:-}" in
  -j*) jobs="${1#-j}" ;;
  "") ;;
  *) echo "usage: scripts/package-check.sh [-jN]" >&2; exit 2 ;;
esac

fail() {
  echo "package check: $*" >&2
  exit 1
}

scripts/package.sh -j"$jobs" >/dev/null
scripts/qemu-binfmt.sh

# 1. Checksums, and a second build elsewhere.
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "dist/SHA256SUMS does not match"
listed="$(awk '{ print $2 }' dist/SHA256SUMS | LC_ALL=C sort | tr '\n' ' ')"
present="$(cd dist && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')"
[[ "$listed" == "$present" ]] || fail "SHA256SUMS lists '$listed', dist has '$present'"
again=build/pkg-again
rm -rf "$again"
scripts/package.sh -j"$jobs" --build-root "$again" --dist "$again/dist" >/dev/null
while read -r sum file; do
  grep -qxF "$sum  $file" dist/SHA256SUMS || fail "a second build made another $file"
done <"$again/dist/SHA256SUMS"
echo "package check: a second build in $again gave the same $(wc -l <"$again/dist/SHA256SUMS") files"

# shellcheck disable=SC1091
source build/package/packaging/package.env
debs=(dist/*_"$deb_version"_amd64.deb dist/*_"$deb_version"_arm64.deb)
[[ ${#debs[@]} -eq 4 ]] || fail "expected four packages, found ${debs[*]}"
lintian --fail-on error "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "${debs[@]}" >/dev/null 2>&1 || fail "lintian reports errors"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The names in a Depends field, one a line.
dep_names() { sed 's/([^)]*)//g; s/|/,/g' <<<"$1" | tr ',' '\n' | tr -d ' ' | sed '/^$/d' | LC_ALL=C sort -u; }

check_deb() {
  local deb="$1" package="$2" arch="$3" info depends
  info="$(dpkg-deb --info "$deb")"
  field() { sed -n "s/^ $1: //p" <<<"$info"; }
  [[ "$(field Package)" == "$package" ]] || fail "$deb: Package is $(field Package)"
  [[ "$(field Version)" == "$deb_version" ]] || fail "$deb: Version is $(field Version)"
  [[ "$(field Architecture)" == "$arch" ]] || fail "$deb: Architecture is $(field Architecture)"
  depends="$(field Depends)"
  local allowed
  case "$package" in
    dorivane-mcp)
      [[ "$(field Section)" == net ]] || fail "$deb: Section is not net"
      [[ "$(field Suggests)" == dorivane-sandbox ]] || fail "$deb: does not suggest dorivane-sandbox"
      allowed=$'libc6\nlibcurl4\nlibgcc-s1\nlibssl3'
      grep -q "libc6 (>= $glibc_floor)" <<<"$depends" || fail "$deb: Depends does not ask libc6 (>= $glibc_floor): $depends"
      grep -q 'libcurl4 (>= ' <<<"$depends" || fail "$deb: Depends lacks libcurl4: $depends"
      local ctrl
      ctrl="$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | LC_ALL=C sort | tr '\n' ' ')"
      if [[ "$http_files" == ON ]]; then
        [[ "$ctrl" == "./ ./conffiles ./control ./md5sums ./postinst ./postrm ./prerm " ]] ||
          fail "$deb: control files are $ctrl"
        [[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" == /etc/dorivane-mcp/env ]] ||
          fail "$deb: /etc/dorivane-mcp/env is not its conffile"
        dpkg-deb --fsys-tarfile "$deb" | tar -tv ./etc/dorivane-mcp/env | grep -q '^-rw------- root/root ' ||
          fail "$deb: /etc/dorivane-mcp/env is not 0600 root"
      else
        [[ "$ctrl" == "./ ./control ./md5sums " ]] || fail "$deb: control files are $ctrl"
      fi
      ;;
    dorivane-sandbox)
      [[ "$(field Section)" == devel ]] || fail "$deb: Section is not devel"
      allowed=$'libbrotli1\nlibc6\nlibgcc-s1\nlibssl3\nlibstdc++6\nzlib1g'
      ;;
  esac
  local extra
  extra="$(comm -23 <(dep_names "$depends") <(LC_ALL=C sort <<<"$allowed"))"
  [[ -z "$extra" ]] || fail "$deb: depends on more than its programs need: $extra"
}

# The highest GLIBC_ symbol version a program asks for.
glibc_needed() {
  "$2" -T "$1" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1
}

check_tree() {
  local what="$1" root="$2" prefix="$3" objdump="$4"
  [[ -x "$root/bin/dorivane-mcp" && -x "$root/bin/dorivane-sandbox" ]] || fail "$what: programs missing"
  [[ "$("$root/bin/dorivane-mcp" -version)" == "$version" ]] || fail "$what: -version is not $version"
  "$root/bin/dorivane-sandbox" --help >/dev/null 2>&1 || fail "$what: dorivane-sandbox --help failed"
  local needed
  needed="$(glibc_needed "$root/bin/dorivane-mcp" "$objdump")"
  [[ "$needed" == "$glibc_floor" ]] || fail "$what: the server asks for GLIBC_$needed, its floor is $glibc_floor"
  local dynamic
  dynamic="$(readelf -dW "$root/bin/dorivane-mcp")"
  grep -q 'FLAGS_1.*NOW' <<<"$dynamic" && readelf -lW "$root/bin/dorivane-mcp" | grep -q GNU_RELRO ||
    fail "$what: the server is not linked with full RELRO"
  local page warnings
  for page in dorivane-mcp dorivane-sandbox; do
    local file="$root/share/man/man1/$page.1.gz"
    [[ -f "$file" ]] || fail "$what: no manual page $page.1.gz"
    warnings="$(MANWIDTH=80 man --warnings=w -l "$file" 2>&1 >/dev/null)"
    [[ -z "$warnings" ]] || fail "$what: man -l $page.1.gz warns: $warnings"
    MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q "^NAME" || fail "$what: $page.1.gz renders no NAME section"
  done
  local doc="$root/share/doc/dorivane-mcp"
  for f in README.md copyright changelog.Debian.gz examples/mcp-stdio.json examples/mcp-read-only.json \
    ../dorivane-sandbox/copyright; do
    [[ -f "$doc/$f" ]] || fail "$what: no $doc/$f"
  done
  grep -qx "License: $license" "$doc/copyright" || fail "$what: the copyright file does not name $license"
  if [[ "$prefix" != /usr ]]; then
    grep -q '^ *Apache License$' "$doc/LICENSE" && grep -q '^ *Version 2.0, January 2004$' "$doc/LICENSE" ||
      fail "$what: LICENSE is not the Apache License 2.0"
  fi
  for f in "$doc"/examples/*.json; do
    python3 -m json.tool "$f" >/dev/null || fail "$what: $f is not JSON"
  done
  if [[ "$http_files" == ON ]]; then
    for f in examples/mcp-remote.json examples/nginx.conf; do
      [[ -f "$doc/$f" ]] || fail "$what: no $doc/$f"
    done
    local unit="$root/lib/systemd/system/dorivane-mcp.service"
    local template="$root/lib/systemd/system/dorivane-mcp@.service"
    [[ -f "$unit" && -f "$template" ]] || fail "$what: no service units"
    local line etc="$prefix/etc"
    [[ "$prefix" == /usr ]] && etc=/etc
    for line in "ExecStart=$prefix/bin/dorivane-mcp -http 127.0.0.1:8765" "EnvironmentFile=$etc/dorivane-mcp/env"; do
      grep -qxF "$line" "$unit" || fail "$what: the service unit lacks $line"
    done
    for line in "ExecStart=$prefix/bin/dorivane-mcp -http 127.0.0.1:%i" "EnvironmentFile=$etc/dorivane-mcp/env"; do
      grep -qxF "$line" "$template" || fail "$what: the template unit lacks $line"
    done
    local env_file="$root/etc/dorivane-mcp/env"
    [[ "$prefix" == /usr ]] && env_file="${root%/usr}/etc/dorivane-mcp/env"
    [[ -f "$env_file" ]] || fail "$what: no environment template"
  fi
  tests/interop/run.sh "$(realpath "$root/bin/dorivane-mcp")" >/dev/null || fail "$what: the interop check failed"
  echo "package check: $what ok (GLIBC_$needed)"
}

# systemd-analyze, on the units of the amd64 server package, in a root that
# has them, the program they start, its manual page and this machine's
# targets.
check_units() {
  local tree="$1" root="$scratch/units"
  rm -rf "$root"
  mkdir -p "$root"
  cp -a "$tree/." "$root/"
  cp -rn /lib/systemd/system/. "$root/usr/lib/systemd/system/"
  local report
  # An unknown or misspelt setting is only a warning, which fails here too.
  report="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" dorivane-mcp.service \
    dorivane-mcp@8701.service 2>&1)" || fail "systemd-analyze verify fails on the units: $report"
  [[ -z "$report" ]] || fail "systemd-analyze verify reports: $report"
  local unit exposure
  for unit in dorivane-mcp.service dorivane-mcp@8701.service; do
    exposure="$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>/dev/null |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
    [[ -n "$exposure" ]] || fail "systemd-analyze security gives no exposure for $unit"
    # The hardening the units have keeps it at "OK" (below 2.0 of 10).
    awk -v e="$exposure" 'BEGIN { exit !(e < 2.0) }' || fail "$unit: exposure $exposure, not below 2.0"
    echo "package check: $unit verified, exposure $exposure"
  done
}

# The system calls the server makes, over standard input and output (the
# interop check) and over HTTP (a health check and an initialize), against
# the units' SystemCallFilter=@system-service with its groups expanded as
# systemd expands them: a call outside it would fail with EPERM in the
# service.
expand_filter() {
  local item
  systemd-analyze syscall-filter "$1" | sed -n 's/^ \{4\}\([@a-z_0-9-]*\)$/\1/p' | while read -r item; do
    if [[ "$item" == @* ]]; then expand_filter "$item"; else echo "$item"; fi
  done
}
check_syscalls() {
  local server="$1" trace="$scratch/strace"
  mkdir -p "$trace"
  printf '#!/bin/sh\nexec strace -f -qq -o %q/calls.$$ %q "$@"\n' "$trace" "$server" >"$trace/server"
  chmod +x "$trace/server"
  tests/interop/run.sh "$trace/server" >/dev/null || fail "the interop check failed under strace"
  DORIVANE_URL=http://127.0.0.1:1 "$trace/server" -http 127.0.0.1:0 2>"$trace/http.err" &
  local tracer=$! url=""
  for _ in $(seq 100); do
    url="$(sed -n 's/^serving MCP on \(http:[^ ]*\)$/\1/p' "$trace/http.err")"
    [[ -n "$url" ]] && break
    sleep 0.1
  done
  [[ -n "$url" ]] || fail "the server under strace did not serve HTTP: $(cat "$trace/http.err")"
  python3 - "$url" <<'EOF2' || fail "the server under strace did not answer over HTTP"
import json, sys, urllib.request
url = sys.argv[1]
urllib.request.urlopen(url.removesuffix("/mcp") + "/healthz", timeout=5).read()
body = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "check", "version": "1"}}}
req = urllib.request.Request(url, json.dumps(body).encode(), {"Content-Type": "application/json",
                                                               "Accept": "application/json, text/event-stream",
                                                               "Authorization": "Bearer check-key"})
urllib.request.urlopen(req, timeout=5).read()
EOF2
  kill -TERM "$(cat "/proc/$tracer/task/$tracer/children")"
  wait "$tracer" || fail "the server under strace did not stop cleanly on SIGTERM"
  local outside
  outside="$(comm -23 <(cat "$trace"/calls.* | sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' | LC_ALL=C sort -u) \
    <(expand_filter @system-service | LC_ALL=C sort -u))"
  [[ -z "$outside" ]] || fail "the server makes system calls outside @system-service: $outside"
  echo "package check: the server's $(cat "$trace"/calls.* | sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' | sort -u | wc -l) system calls are all in @system-service"
}

for arch in amd64 arm64; do
  case "$arch" in
    amd64) env_file=build/package/packaging/package.env ;;
    arm64) env_file=build/arm64/packaging/package.env ;;
  esac
  # shellcheck disable=SC1090
  source "$env_file"
  check_deb "dist/dorivane-mcp_${deb_version}_$arch.deb" dorivane-mcp "$arch"
  check_deb "dist/dorivane-sandbox_${deb_version}_$arch.deb" dorivane-sandbox "$arch"
  tree="$scratch/deb-$arch"
  mkdir -p "$tree"
  dpkg-deb -x "dist/dorivane-mcp_${deb_version}_$arch.deb" "$tree"
  dpkg-deb -x "dist/dorivane-sandbox_${deb_version}_$arch.deb" "$tree"
  if [[ "$arch" == amd64 ]]; then
    check_units "$tree"
    check_syscalls "$tree/usr/bin/dorivane-mcp"
  fi
  check_tree "$arch packages" "$tree/usr" /usr "$objdump"
  mkdir -p "$scratch/tgz-$arch"
  tar -xzf "dist/$archive_name.tar.gz" -C "$scratch/tgz-$arch"
  check_tree "$archive_name.tar.gz" "$scratch/tgz-$arch/$archive_name" /usr/local "$objdump"
done
# shellcheck disable=SC1091
source build/package/packaging/package.env

scripts/server-json-check.py server.json "$version" README.md || fail "server.json"

scripts/root-check.sh trixie amd64
scripts/root-check.sh bookworm amd64
scripts/root-check.sh trixie arm64
ls -l dist | awk 'NR > 1 { printf "package check: %10d  %s\n", $5, $9 }'
