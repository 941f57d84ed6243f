#!/usr/bin/env bash
# Installs what building and testing `update` needs on a Debian machine (as
# root). Does nothing when everything is there already.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang lld llvm clang-tidy
  libgtest-dev googletest
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix
  wine wine64
  unicode-data python3 util-linux
  xvfb x11-utils imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: run as root to install packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
