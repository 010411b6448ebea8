#!/usr/bin/env bash
# Builds the container image of the server, without a daemon or any registry:
# the program of the package build, the libraries it and libcurl load (taken
# from this machine's Debian 12 packages, each with its copyright file), CA
# certificates and a user of its own, assembled with umoci into an OCI layout
# and written as one OCI archive:
#   dist/dorivane-mcp-<version>-oci.tar
#
#   scripts/image.sh [--build DIR] [--dist DIR]     (default build/package, dist)
#
# scripts/package.sh runs it after the amd64 build. Its entry point is the
# server: `podman run -i --rm -e DORIVANE_URL -e DORIVANE_API_KEY IMAGE` serves
# over standard input and output, `... IMAGE -http 0.0.0.0:8765` over HTTP.
# Dates come from SOURCE_DATE_EPOCH (the last commit by default), so the
# archive is the same byte for byte for one commit.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build/package
dist=dist
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift ;;
    --dist) dist="$2"; shift ;;
    *) echo "usage: scripts/image.sh [--build DIR] [--dist DIR]" >&2; exit 2 ;;
  esac
  shift
done
# shellcheck disable=SC1091
source "$build/packaging/package.env"
server_tree="$build/stage/dorivane-mcp"
[[ -x "$server_tree/usr/bin/dorivane-mcp" ]] || { echo "image.sh: no $server_tree: run scripts/package.sh" >&2; exit 1; }
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH
umask 022

# The user the server runs as: no login, no home of its own.
uid=10001
triplet="$(gcc -print-multiarch)"
work="$build/image"
rootfs="$work/rootfs"
rm -rf "$work"
mkdir -p "$rootfs"/{usr/bin,"usr/lib/$triplet",usr/lib64,etc/ssl/certs,tmp,proc,dev,usr/share/doc}
ln -s usr/lib "$rootfs/lib"
ln -s usr/lib64 "$rootfs/lib64"
chmod 1777 "$rootfs/tmp"
install -m 0755 "$server_tree/usr/bin/dorivane-mcp" "$rootfs/usr/bin/dorivane-mcp"
cp -r "$server_tree/usr/share/doc/dorivane-mcp" "$rootfs/usr/share/doc/"
install -m 0644 LICENSE "$rootfs/usr/share/doc/dorivane-mcp/LICENSE"

# The libraries: what the program needs, and libcurl (which it opens at run
# time) with what that needs, found the way the dynamic loader finds them.
libdirs=("/usr/lib/$triplet" "/lib/$triplet")
find_lib() {
  local d
  for d in "${libdirs[@]}"; do
    if [[ -e "$d/$1" ]]; then echo "$d/$1"; return; fi
  done
  echo "image.sh: $1 not found" >&2
  return 1
}
declare -A seen=()
packages=()
add_lib() {
  local path="$1" name real dep pkg
  name="$(basename "$path")"
  [[ -n "${seen[$name]:-}" ]] && return
  seen[$name]=1
  real="$(realpath "$path")"
  cp "$real" "$rootfs/usr/lib/$triplet/$(basename "$real")"
  [[ "$(basename "$real")" == "$name" ]] || ln -sf "$(basename "$real")" "$rootfs/usr/lib/$triplet/$name"
  pkg="$(dpkg -S "$real" 2>/dev/null || dpkg -S "${real/#\/usr\/lib\//\/lib\/}" 2>/dev/null || true)"
  [[ -n "$pkg" ]] && packages+=("${pkg%%:*}")
  for dep in $(objdump -p "$real" | awk '$1 == "NEEDED" { print $2 }'); do
    add_lib "$(find_lib "$dep")"
  done
}
for dep in $(objdump -p "$rootfs/usr/bin/dorivane-mcp" | awk '$1 == "NEEDED" { print $2 }') libcurl.so.4; do
  add_lib "$(find_lib "$dep")"
done
interpreter="$(readelf -lW "$rootfs/usr/bin/dorivane-mcp" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')"
case "$interpreter" in
  /lib64/*) ln -sf "../lib/$triplet/$(basename "$interpreter")" "$rootfs/usr/lib64/$(basename "$interpreter")" ;;
  /lib/*) ;;  # /lib is usr/lib, where the loader is already
  *) echo "image.sh: unexpected interpreter $interpreter" >&2; exit 1 ;;
esac
# Each package's copyright file, once.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | LC_ALL=C sort -u)
for pkg in "${packages[@]}"; do
  if [[ -f "/usr/share/doc/$pkg/copyright" ]]; then
    install -D -m 0644 "/usr/share/doc/$pkg/copyright" "$rootfs/usr/share/doc/$pkg/copyright"
  fi
done
printf '%s\n' "${packages[@]}" >"$work/packages.txt"

cp /etc/ssl/certs/ca-certificates.crt "$rootfs/etc/ssl/certs/ca-certificates.crt"
printf 'root:x:0:0:root:/root:/usr/sbin/nologin\ndorivane:x:%s:%s:dorivane-mcp:/tmp:/usr/sbin/nologin\n' "$uid" "$uid" \
  >"$rootfs/etc/passwd"
printf 'root:x:0:\ndorivane:x:%s:\n' "$uid" >"$rootfs/etc/group"
printf 'hosts: files dns\n' >"$rootfs/etc/nsswitch.conf"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$rootfs/etc/hosts"
ldconfig -r "$rootfs"
find "$rootfs" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# The OCI layout: one layer with that tree and the configuration, every date
# in them the commit's.
created="$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)"
tag="$version"
layout="$work/oci"
umoci init --layout "$layout"
umoci new --image "$layout:$tag"
umoci unpack --image "$layout:$tag" "$work/bundle" >/dev/null
rmdir "$work/bundle/rootfs"
mv "$rootfs" "$work/bundle/rootfs"
umoci repack --image "$layout:$tag" --history.created "$created" --history.created_by "scripts/image.sh" \
  --history.comment "dorivane-mcp $version with the libraries it loads" "$work/bundle"
umoci config --no-history --image "$layout:$tag" \
  --created "$created" --author "$(sed -n 's/^set(DORIVANE_MAINTAINER "\(.*\)")$/\1/p' cmake/packaging.cmake)" \
  --architecture "$deb_arch" --os linux \
  --config.user "$uid:$uid" \
  --config.env PATH=/usr/bin \
  --config.entrypoint /usr/bin/dorivane-mcp \
  --config.exposedports 8765/tcp \
  --config.label io.modelcontextprotocol.server.name="$(python3 -c 'import json; print(json.load(open("server.json"))["name"])')" \
  --config.label org.opencontainers.image.title=dorivane-mcp \
  --config.label org.opencontainers.image.description="Model Context Protocol server for a Dorivane CMS instance" \
  --config.label org.opencontainers.image.version="$version" \
  --config.label org.opencontainers.image.licenses="$license" \
  --config.label org.opencontainers.image.created="$created" \
  --manifest.annotation org.opencontainers.image.created="$created"
umoci gc --layout "$layout"
mkdir -p "$dist"
find "$layout" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --format=gnu \
  -C "$layout" -cf "$dist/dorivane-mcp-$version-oci.tar" .
