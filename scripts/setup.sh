#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when it is
# missing. Runs apt-get as root, or through sudo for other users.
#
#   scripts/setup.sh          # build and run the server and the sandbox
#   scripts/setup.sh --package  # also the tools that build the packages, the arm64 cross
#                               # toolchain and libraries, qemu, debootstrap, umoci
#   scripts/setup.sh --test     # also the test, packaging, fuzzing, interop and lint tools, nginx, wrk, jq, curl,
#                               # prometheus (with promtool, for the metrics' check)
#   scripts/setup.sh --bench    # also the HTTP load tool of the benchmarks (wrk)
set -euo pipefail

packages=(g++ cmake make pkg-config libcurl4-openssl-dev libboost-json1.81-dev libboost1.81-dev libcpp-httplib-dev libssl-dev python3)
if [[ "${1:-}" == "--package" || "${1:-}" == "--test" ]]; then
  # dpkg-shlibdeps (dpkg-dev) and file find the libraries the programs link.
  packages+=(dpkg-dev file)
  # arm64: Debian's cross compiler and the arm64 -dev packages through
  # multiarch, qemu to run what it builds; debootstrap for the Debian 13 root
  # the packages are tried in; umoci assembles the container image;
  # systemd-analyze checks the units, strace what the server asks of the kernel.
  packages+=(crossbuild-essential-arm64 qemu-user-static debootstrap umoci systemd strace
    libcurl4-openssl-dev:arm64 libboost-json1.81-dev:arm64 libboost1.81-dev:arm64 libcpp-httplib-dev:arm64
    libgtest-dev:arm64 libssl-dev:arm64)
fi
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev clang-19 libclang-rt-19-dev clang-tidy-19 clang-format lintian man-db nginx wrk prometheus)
  # jq and curl: the JSON access log and the audit log rotation checks.
  packages+=(jq curl)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages; a working command is enough.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 || filtered+=("$p") ;;
    npm) command -v npm >/dev/null 2>&1 || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
missing=("${filtered[@]}")
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
