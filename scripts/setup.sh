#!/usr/bin/env bash
# Installs everything the build needs. Idempotent: a second run does nothing
# when all is in place.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="$root/.deps/libnode"

packages=(
  build-essential dpkg-dev cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libpcre2-dev libssl-dev libsqlite3-dev zlib1g-dev libicu-dev libffi-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libuv1 libicu72 libc-ares2 libnghttp2-14 libbrotli1 libssl3
)

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_ apt-get update -qq
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"

# npm installs the build's JavaScript packages. Debian's npm brings Debian's
# Node.js along, so it is installed only when that replaces no Node.js
# package already there; a Node.js from elsewhere is left as it is.
if ! command -v npm >/dev/null 2>&1; then
  sudo_ apt-get update -qq
  # A simulated install that fails, or replaces or removes an installed
  # nodejs package, is refused.
  if ! plan="$(apt-get install -s npm 2>&1)" || grep -Eq '^(Remv|Inst) nodejs \[' <<<"$plan"; then
    echo "setup: npm is missing, and Debian's npm cannot be installed without replacing this" \
         "machine's Node.js; install the npm of that Node.js instead" >&2
    exit 1
  fi
  echo "setup: installing npm"
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm
fi

# V8 comes from Debian's libnode. Installing libnode-dev system-wide conflicts
# with a Node.js that is not Debian's, so the packages are unpacked into a
# private prefix instead; both then coexist.
v8_header="$prefix/usr/include/nodejs/deps/v8/include/v8.h"
if [ ! -f "$v8_header" ] || ! ls "$prefix/usr/lib/$multiarch/libnode.so.108" >/dev/null 2>&1; then
  echo "setup: unpacking libnode into $prefix"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && { apt-get download libnode108 libnode-dev 2>/dev/null \
      || { sudo_ apt-get update -qq && apt-get download libnode108 libnode-dev; }; })
  rm -rf "$prefix"
  mkdir -p "$prefix"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$prefix"; done
fi

# The build's npm-sourced JavaScript (pinned by js/package-lock.json) and the
# test fixtures' (the Vite dev server the proxy tests run); each installed
# again whenever its lock file changes.
for dir in "$root/js" "$root/tests/vite_fixture"; do
  lock="$dir/package-lock.json"
  npm_stamp="$dir/node_modules/.kelp-lock"
  if [ -f "$lock" ] && ! cmp -s "$lock" "$npm_stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$lock" "$npm_stamp"
  fi
done
