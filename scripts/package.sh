#!/usr/bin/env bash
# Builds the release programs and, from their install trees, into dist/:
#   dorivane-mcp_<version>_<arch>.deb        the server (amd64 and arm64)
#   dorivane-sandbox_<version>_<arch>.deb    the stand-in instance
#   dorivane-mcp-<version>-linux-<machine>.tar.gz   the release archive
#   dorivane-mcp-<version>-oci.tar           the container image (amd64)
#   SHA256SUMS                               of everything above
#
#   scripts/package.sh [-jN] [--arch amd64|arm64|all] [--no-image] [--build-root DIR] [--dist DIR]
#
# -jN: N compile jobs (default: every core). --build-root: where the build
# folders go instead of build/ (build/package, build/arm64), --dist: where the
# packages go instead of dist/ (the check of reproducible builds uses both). arm64 is cross-built
# (cmake/aarch64-linux-gnu.cmake). Every date in the packages is the last
# commit's (SOURCE_DATE_EPOCH), so two builds of one commit are byte for
# byte the same; scripts/package-check.sh checks that, and what is inside.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs="$(nproc)"
arches=(amd64 arm64)
image=1
build_root=build
dist=dist
while [[ $# -gt 0 ]]; do
  case "$1" in
    -j) jobs="$2"; shift ;;
    -j*) jobs="${1#-j}" ;;
    --arch)
      case "$2" in
        all) arches=(amd64 arm64) ;;
        amd64 | arm64) arches=("$2") ;;
        *) echo "package.sh: unknown architecture $2" >&2; exit 2 ;;
      esac
      shift ;;
    --no-image) image=0 ;;
    --build-root) build_root="$2"; shift ;;
    --dist) dist="$2"; shift ;;
    *)
      echo "usage: scripts/package.sh [-jN] [--arch amd64|arm64|all] [--no-image] [--build-root DIR] [--dist DIR]" >&2
      exit 2 ;;
  esac
  shift
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "package.sh: -j wants a number of jobs" >&2; exit 2; }

scripts/setup.sh --package
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null)" ||
    { echo "package.sh: no git history: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
# Files are written with the same modes whatever the caller's umask.
umask 022
mkdir -p "$dist"

# The .deb of one staged tree: control data from the build (control_dir),
# Depends from dpkg-shlibdeps over the tree's programs and libraries (plus
# $extra_depends), md5sums, maintainer scripts and conffiles from
# packaging/debian/ where the package has them.
build_deb() {
  local package="$1" tree="$2" extra_depends="$3"
  local debian="$tree/DEBIAN" scratch
  mkdir -p "$debian"
  if [[ -f "packaging/debian/$package.lintian-overrides" && ( "$package" != dorivane-mcp || -f "$tree/etc/dorivane-mcp/env" ) ]]; then
    install -D -m 0644 "packaging/debian/$package.lintian-overrides" "$tree/usr/share/lintian/overrides/$package"
  fi
  scratch="$(mktemp -d)"
  mkdir "$scratch/debian"
  printf 'Source: dorivane-mcp\n\nPackage: %s\nArchitecture: any\n' "$package" >"$scratch/debian/control"
  local elves=() f
  while IFS= read -r f; do
    if file -b "$f" | grep -q '^ELF'; then elves+=("-e$(realpath "$f")"); fi
  done < <(find "$tree" -type f ! -path "$debian/*" | LC_ALL=C sort)
  # The sandbox's cpp-httplib is the package's own copy (see
  # sandbox/CMakeLists.txt): what it needs counts, not where it came from.
  local shlibs private
  private="$(realpath "$tree")/usr/lib/dorivane-sandbox"
  shlibs="$(cd "$scratch" && DEB_HOST_ARCH="$deb_arch" dpkg-shlibdeps -O -l"$private" \
    -xlibcpp-httplib0.11 -xlibcpp-httplib0.18 "${elves[@]}" 2>"$scratch/warnings")" ||
    { cat "$scratch/warnings" >&2; rm -rf "$scratch"; return 1; }
  rm -rf "$scratch"
  local depends="${shlibs#shlibs:Depends=}"
  [[ -n "$extra_depends" ]] && depends="$depends, $extra_depends"
  {
    cat "$control_dir/$package/control"
    echo "Installed-Size: $(du -s --apparent-size --block-size=1024 --exclude=DEBIAN "$tree" | cut -f1)"
    echo "Depends: $depends"
  } >"$debian/control"
  (cd "$tree" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\n' | LC_ALL=C sort |
    xargs -r md5sum) >"$debian/md5sums"
  # The maintainer scripts and the conffile are the service units' (not
  # there in a build without DORIVANE_HTTP_FILES).
  local part
  if [[ "$package" != dorivane-mcp || -f "$tree/etc/dorivane-mcp/env" ]]; then
    for part in postinst prerm postrm conffiles; do
      if [[ -f "packaging/debian/$package.$part" ]]; then cp "packaging/debian/$package.$part" "$debian/$part"; fi
    done
  fi
  chmod 0644 "$debian/control" "$debian/md5sums"
  [[ -f "$debian/conffiles" ]] && chmod 0644 "$debian/conffiles"
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$dist/${package}_${deb_version}_${deb_arch}.deb" >/dev/null
}

for arch in "${arches[@]}"; do
  case "$arch" in
    amd64) preset=package ;;
    arm64) preset=arm64 ;;
  esac
  build="$build_root/$preset"
  cmake --preset "$preset" -B "$build" >/dev/null
  cmake --build "$build" -j"$jobs" --target dorivane-mcp dorivane-sandbox dorivane_docs >/dev/null
  # version, deb_version, deb_arch, machine, archive_name, control_dir, ...
  # shellcheck disable=SC1091
  source "$build/packaging/package.env"
  rm -f "$dist/dorivane-mcp_${deb_version}_${deb_arch}.deb" "$dist/dorivane-sandbox_${deb_version}_${deb_arch}.deb" \
    "$dist/$archive_name.tar.gz"

  stage="$build/stage"
  rm -rf "$stage"
  DESTDIR="$stage/dorivane-mcp" cmake --install "$build" --strip --prefix /usr --component server >/dev/null
  DESTDIR="$stage/dorivane-sandbox" cmake --install "$build" --strip --prefix /usr --component sandbox >/dev/null
  build_deb dorivane-mcp "$stage/dorivane-mcp" "libcurl4 (>= 7.88.1), libssl3 (>= 3.0.0)"
  build_deb dorivane-sandbox "$stage/dorivane-sandbox" ""

  # The archive: everything, installed for /usr/local, under one folder.
  DESTDIR="$stage/archive" cmake --install "$build" --strip --prefix /usr/local >/dev/null
  mv "$stage/archive/usr/local" "$stage/$archive_name"
  rm -rf "$stage/archive"
  find "$stage/$archive_name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --format=gnu \
    -C "$stage" -cf - "$archive_name" | gzip -9n >"$dist/$archive_name.tar.gz"
done

# The image holds the amd64 server.
if [[ "$image" == 1 && " ${arches[*]} " == *" amd64 "* ]]; then
  scripts/image.sh --build "$build_root/package" --dist "$dist"
fi

(cd "$dist" && rm -f SHA256SUMS && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)
ls -1 "$dist"
