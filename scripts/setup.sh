#!/usr/bin/env bash
# Installs what building, testing and releasing `update` needs on a Debian
# machine (as root), and the packages named as arguments, then the Node
# package's modules (scripts/node-setup.sh; not with UPDATE_SETUP_NODE=0).
# Does nothing when everything is there already.
set -euo pipefail

# libclang-rt-14-dev: the fuzzer and sanitizer runtimes of clang's fuzz
# targets. xauth: xvfb-run needs it (xvfb only recommends it). git,
# osslsigncode, openssl, unzip: the release and its checks; openssl also for
# the feed's Windows tests (keys and signatures checked against OpenSSL).
# nginx: the web server of the fetch tests (started by each test with its
# own configuration; Debian's service is not used).
packages=(
  cmake ninja-build g++ clang lld llvm clang-tidy clang-format libclang-rt-14-dev
  libgtest-dev googletest
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix
  wine wine64
  unicode-data python3 util-linux
  xvfb xauth x11-utils imagemagick xdotool
  git osslsigncode openssl unzip
  nginx
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Node package's modules (and Linux's node and npm when missing), unless
# UPDATE_SETUP_NODE=0 (the demo needs none of them).
if [ "${UPDATE_SETUP_NODE:-1}" != 0 ]; then
  bash "$(dirname "$0")/node-setup.sh"
fi
