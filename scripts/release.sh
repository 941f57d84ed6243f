#!/usr/bin/env bash
# Builds the release package from the committed tree (HEAD):
#   dist/update-{version}-windows-x86_64.zip
#     update.exe, update.pdb              the updater, for the install directory
#     update-stage.exe, update-stage.pdb  the kit's command, beside update.exe
#     kit/update_client.h                 the kit's C header
#     kit/update_client.dll, .pdb         the kit's DLL, beside the application
#     kit/update_client.lib               the DLL's import library
#     LICENSE
#     README.txt                          for application authors: docs/authors.md
#     window.png                          its picture of the update's window
#   dist/update-client-{version}.tgz     the Node package (npm pack): node/'s
#                                         index.js, index.d.ts, README.md and
#                                         package.json with the version, the
#                                         kit's DLL and LICENSE
#   dist/SHA256SUMS                       the zip's and the tarball's sha256
# and prints every file of the zip with its size, and the zip's.
# The shipped build is the clang/lld one (`windows-clang` preset): the
# system's dbghelp names its frames from the PDB beside each executable.
# The kit's static library is not shipped: it holds C++ objects that link
# only with this toolchain's C++ runtime; a C program links against the DLL
# through its import library.
#
# The same commit gives the same bytes: the commit is unpacked into one fixed
# directory and built there (the PDB records the compiler's command lines,
# source path included), the link derives its time stamp from the output,
# and the zip's entries have fixed order, times (the commit's) and modes.
#
# Signing (Authenticode, SHA-256, with osslsigncode) of both executables and
# the DLL, when both are set:
#   UPDATE_SIGN_PFX            the PKCS#12 file of the code-signing certificate
#   UPDATE_SIGN_PASSWORD       its password (never passed on a command line nor
#                              written to a file; no child but the two that
#                              read it from a pipe sees it)
#   UPDATE_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server, used when set
#
# A dirty tree, a missing or unreadable certificate, a wrong password or a
# failed build stops with one line on standard error and leaves dist/ as it
# was: everything is written to a temporary directory and moved at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

sign_pfx="${UPDATE_SIGN_PFX:-}"
sign_password="${UPDATE_SIGN_PASSWORD:-}"
sign_timestamp_url="${UPDATE_SIGN_TIMESTAMP_URL:-}"
unset UPDATE_SIGN_PASSWORD

fail() {
  echo "release: $*" >&2
  exit 1
}

# The password reaches a program only through a pipe from the shell's own
# printf, which starts no process.
with_password() {
  printf '%s' "$sign_password" | "$@"
}

UPDATE_NODE_MODULES=no bash scripts/setup.sh >/dev/null || fail "scripts/setup.sh failed"

git rev-parse --verify -q HEAD >/dev/null || fail "not a git work tree with a commit"
changed="$(git status --porcelain --untracked-files=all | cut -c4- | tr '\n' ' ')"
[ -z "$changed" ] || fail "the tree has changes that are not committed: ${changed% }"

signing=false
if [ -n "$sign_pfx" ] || [ -n "$sign_password" ]; then
  [ -n "$sign_pfx" ] || fail "UPDATE_SIGN_PASSWORD is set but UPDATE_SIGN_PFX is not"
  [ -n "$sign_password" ] || fail "UPDATE_SIGN_PFX is set but UPDATE_SIGN_PASSWORD is not"
  [ -f "$sign_pfx" ] && [ -r "$sign_pfx" ] || fail "no readable certificate file at UPDATE_SIGN_PFX ($sign_pfx)"
  # Before the build: the file must be a PKCS#12 file that the password opens
  # (older files need OpenSSL's legacy ciphers).
  if ! with_password openssl pkcs12 -in "$sign_pfx" -noout -passin stdin >/dev/null 2>&1 &&
     ! with_password openssl pkcs12 -legacy -in "$sign_pfx" -noout -passin stdin >/dev/null 2>&1; then
    fail "cannot open UPDATE_SIGN_PFX ($sign_pfx): wrong password or not a PKCS#12 file"
  fi
  signing=true
fi

version="$(sed -n 's/^project(update VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no version in CMakeLists.txt"
commit_time="$(git log -1 --format=%ct HEAD)"
package="update-$version-windows-x86_64.zip"

work="$(mktemp -d)"
dist_new=""
building=false
cleanup() {
  rm -rf "$work"
  [ -z "$dist_new" ] || rm -rf "$dist_new"
  ! $building || rm -rf "$build_root"
}
trap cleanup EXIT

# One fixed build directory for every clone, taken by one release at a time.
build_root=/tmp/update-release
[ ! -L "$build_root" ] && [ ! -L "$build_root.lock" ] || fail "$build_root or its lock is a symbolic link"
exec 9>>"$build_root.lock"
flock 9
building=true
rm -rf "$build_root"
mkdir -m 700 "$build_root"
git archive --format=tar HEAD | tar -x -C "$build_root"
if ! (cd "$build_root" && cmake --preset windows-clang && cmake --build --preset windows-clang --target update update-stage update_client_dll) \
     >"$work/build.log" 2>&1; then
  tail -n 20 "$work/build.log" >&2
  fail "the build failed (the log's end is above)"
fi
built="$build_root/build/windows-clang"
mkdir -p "$work/package/kit"
cp "$built/update.exe" "$built/update.pdb" "$built/update-stage.exe" "$built/update-stage.pdb" \
   "$build_root/LICENSE" "$work/package/"
cp "$build_root/client/api/update_client.h" "$built/update_client.dll" "$built/update_client.pdb" \
   "$work/package/kit/"
# MinGW's name for it is update_client.dll.a; MinGW's linkers find it under
# .lib as well (-lupdate_client), the name a COFF import library has elsewhere.
cp "$built/update_client.dll.a" "$work/package/kit/update_client.lib"
cp "$build_root/docs/authors.md" "$work/"
cp "$build_root/docs/window.png" "$work/package/"
# The Node package as an author installs it: the release's version, no
# test tools (the lock file and devDependencies stay behind).
mkdir -p "$work/npm"
cp "$build_root/node/index.js" "$build_root/node/index.d.ts" "$build_root/node/README.md" \
   "$build_root/LICENSE" "$work/npm/"
node -e '
const fs = require("fs");
const p = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
p.version = process.argv[2];
delete p.devDependencies;
fs.writeFileSync(process.argv[3], JSON.stringify(p, null, 2) + "\n");' \
  "$build_root/node/package.json" "$version" "$work/npm/package.json"
rm -rf "$build_root"
building=false
flock -u 9

signed_files=(update.exe update-stage.exe kit/update_client.dll)
if $signing; then
  timestamp=()
  [ -z "$sign_timestamp_url" ] || timestamp=(-ts "$sign_timestamp_url")
  for file in "${signed_files[@]}"; do
    if ! with_password osslsigncode sign -pkcs12 "$sign_pfx" -readpass /dev/stdin -h sha256 -n "update" \
           "${timestamp[@]}" -in "$work/package/$file" -out "$work/signed" >"$work/sign.log" 2>&1; then
      # Its first line says why; OpenSSL's error stack follows.
      fail "osslsigncode could not sign $file: $(grep -v -e '^ *$' -e '^[0-9A-F]*:error:' "$work/sign.log" | head -n 1)"
    fi
    mv "$work/signed" "$work/package/$file"
  done
fi

dist_new="$(mktemp -d "$root/.dist.XXXXXX")"
python3 tools/package_zip.py "$dist_new/$package" "$commit_time" "$work/authors.md" "$version" "$work/package"
# The tarball holds the DLL as the zip does (signed when it is); npm pack
# gives every entry the same time and mode, so the same files give the same
# bytes.
tarball="update-client-$version.tgz"
cp "$work/package/kit/update_client.dll" "$work/npm/"
if ! (cd "$work/npm" && npm pack --ignore-scripts --loglevel=error --cache "$work/npm-cache" \
        --pack-destination "$dist_new") >"$work/pack.log" 2>&1 || [ ! -f "$dist_new/$tarball" ]; then
  tail -n 20 "$work/pack.log" >&2
  fail "npm pack failed (its output's end is above)"
fi
(cd "$dist_new" && sha256sum "$package" "$tarball" >SHA256SUMS)
chmod 755 "$dist_new"
rm -rf "$root/dist"
mv "$dist_new" "$root/dist"
dist_new=""

echo "release: dist/$package$($signing && echo ' (signed)')"
# Every file as the zip holds it, README.txt included.
python3 -c '
import sys, zipfile
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    print(f"release:   {info.filename} {info.file_size} bytes")' "$root/dist/$package"
echo "release:   zip $(stat -c %s "$root/dist/$package") bytes, sha256 $(sed -n 1p "$root/dist/SHA256SUMS" | cut -d' ' -f1)"
echo "release: dist/$tarball $(stat -c %s "$root/dist/$tarball") bytes, sha256 $(sed -n 2p "$root/dist/SHA256SUMS" | cut -d' ' -f1)"
