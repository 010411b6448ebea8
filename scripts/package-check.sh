#!/usr/bin/env bash
# Checks the two packages that scripts/package.sh builds: their names follow
# the version text, lintian finds no error in the .deb, its control data
# declares the dependencies, and each package, unpacked into a scratch folder,
# holds working programs, manual pages that render without warnings, the
# documentation and examples, and a server that passes the interop check
# under the official MCP SDK client.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
version="$(grep -o '"v[^"]*"' src/main/version.h | tr -d '"')"  # v3.10.4-beta
plain="${version#v}"
deb_version="${plain/-/\~}-1"                                     # 3.10.4~beta-1
deb="dist/dorivane-mcp_${deb_version}_$(dpkg --print-architecture).deb"
archive_dir="dorivane-mcp-${version}-linux-$(uname -m)"
archive="dist/${archive_dir}.tar.gz"

fail() {
  echo "package check: $*" >&2
  exit 1
}

scripts/package.sh >/dev/null
http_files="$(sed -n 's/^DORIVANE_HTTP_FILES:BOOL=//p' build/release/CMakeCache.txt)"
[[ -f "$deb" ]] || fail "no $deb"
[[ -f "$archive" ]] || fail "no $archive"

# lintian: errors fail the check; warnings are shown.
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors on $deb"

info="$(dpkg-deb --info "$deb")"
depends="$(sed -n 's/^ Depends: //p' <<<"$info")"
for dep in libcurl4 libc6; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
grep -q '^ Section: net$' <<<"$info" || fail "no Section in the control data"
grep -q "^ Version: ${deb_version}$" <<<"$info" || fail "the control data has another version"
# Nothing runs at install: the service unit is not enabled by the package.
for script in preinst postinst prerm postrm; do
  if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx "./$script"; then fail "the package has a $script script"; fi
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/deb" "$scratch/tgz"
dpkg-deb -x "$deb" "$scratch/deb"
tar -xzf "$archive" -C "$scratch/tgz"

check_tree() {
  local what="$1" root="$2"
  [[ -x "$root/bin/dorivane-mcp" && -x "$root/bin/dorivane-sandbox" ]] || fail "$what: programs missing"
  [[ "$("$root/bin/dorivane-mcp" -version)" == "$version" ]] || fail "$what: -version is not $version"
  "$root/bin/dorivane-sandbox" --help 2>/dev/null || fail "$what: dorivane-sandbox --help failed"
  local page warnings
  for page in dorivane-mcp dorivane-sandbox; do
    local file="$root/share/man/man1/$page.1.gz"
    [[ -f "$file" ]] || fail "$what: no manual page $page.1.gz"
    warnings="$(MANWIDTH=80 man --warnings=w -l "$file" 2>&1 >/dev/null)"
    [[ -z "$warnings" ]] || fail "$what: man -l $page.1.gz warns: $warnings"
    MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q "^NAME" || fail "$what: $page.1.gz renders no NAME section"
  done
  local doc="$root/share/doc/dorivane-mcp"
  for f in README.md LICENSE copyright changelog.Debian.gz examples/mcp-stdio.json examples/mcp-read-only.json; do
    [[ -f "$doc/$f" ]] || fail "$what: no $doc/$f"
  done
  for f in "$doc"/examples/*.json; do
    python3 -m json.tool "$f" >/dev/null || fail "$what: $f is not JSON"
  done
  if [[ "$http_files" == ON ]]; then
    for f in examples/mcp-remote.json examples/nginx.conf; do
      [[ -f "$doc/$f" ]] || fail "$what: no $doc/$f"
    done
    local unit="$root/lib/systemd/system/dorivane-mcp.service"
    [[ -f "$unit" ]] || fail "$what: no service unit"
    for line in 'DynamicUser=yes' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'PrivateTmp=yes' \
      'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'ExecStart=/usr/bin/dorivane-mcp -http 127.0.0.1:8765'; do
      grep -qxF "$line" "$unit" || fail "$what: the service unit lacks $line"
    done
  fi
  tests/interop/run.sh "$root/bin/dorivane-mcp" >/dev/null || fail "$what: the interop check failed"
  echo "package check: $what ok"
}

check_tree "$(basename "$deb")" "$scratch/deb/usr"
check_tree "$(basename "$archive")" "$scratch/tgz/$archive_dir"
