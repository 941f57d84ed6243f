#!/usr/bin/env bash
# The release package of scripts/release.sh, built from clones of the
# committed HEAD (changes that are not committed are not in it):
# - two clones at different paths, built one after the other, give the same
#   zip, file by file, and release.sh prints each of its files with its size;
# - README.txt is docs/authors.md with the version in its first line, holds
#   no line over 100 characters and names no file that the zip lacks;
# - the zip's files, unpacked into an empty directory, name run_update with
#   its source file and line in the trace of a fatal stop under Wine; the
#   unpacked update-stage.exe runs; a C program builds against the unpacked
#   kit (header and import library) and runs with its DLL;
# - the Node package's tarball is the same from both clones, holds the
#   zip's DLL and the release's version, installs into an empty project with
#   the `npm install --os=win32 ...` that README.txt tells for a Windows
#   build on another system (by an npm that honours --os), and runs there
#   under the Windows node.exe;
# - signed with a throwaway self-signed certificate, update.exe,
#   update-stage.exe and update_client.dll pass `osslsigncode verify`, differ
#   from the unsigned ones only by their signatures, and run as those do;
# - a dirty tree, a missing or unreadable certificate and a wrong or missing
#   password each stop with one line, leave dist/ as it was and show no
#   password.
# Exits non-zero when a check fails; leaves nothing running and no files.
set -uo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
started=$SECONDS

failures=0
check() {
  local name="$1"
  shift
  if "$@"; then
    echo "ok: $name"
  else
    echo "FAILED: $name" >&2
    failures=$((failures + 1))
  fi
}

. scripts/wine-env.sh || exit 1
# The npm that honours --os and --cpu (scripts/node-setup.sh installs it
# where the system's is older).
. scripts/npm-env.sh
tmp="$(mktemp -d)"
trap 'update_wine_stop; rm -rf "$tmp"' EXIT

package=dist/update-0.20.0-windows-x86_64.zip
commit="$(git rev-parse HEAD)"
clone() {
  git clone -q --no-hardlinks "$root" "$1" && git -C "$1" checkout -q --detach "$commit"
}
release() {
  (cd "$1" && bash scripts/release.sh) >"$tmp/release.out" 2>"$tmp/release.err"
}
same_files() { cmp -s "$1" "$2"; }

# --- Two clones, one commit, the same bytes ---------------------------------

first="$tmp/a/update"
second="$tmp/second-clone/of/update"
clone "$first" && clone "$second" || { echo "FAILED: cloning $root" >&2; exit 1; }
repro_start=$SECONDS
release "$first" || { cat "$tmp/release.err" >&2; echo "FAILED: release.sh in $first" >&2; exit 1; }
sleep 1  # a later time as well as another path
release "$second" || { cat "$tmp/release.err" >&2; echo "FAILED: release.sh in $second" >&2; exit 1; }
echo "reproducibility: two builds in $((SECONDS - repro_start)) s"
for build in first second; do
  mkdir -p "$tmp/$build"
  unzip -q "${!build}/$package" -d "$tmp/$build"
done
shipped="LICENSE README.txt kit/update_client.dll kit/update_client.h kit/update_client.lib kit/update_client.pdb"
shipped+=" update-stage.exe update-stage.pdb update.exe update.pdb window.png"
check "the zip holds $shipped" test "$(unzip -Z1 "$first/$package" | tr '\n' ' ')" = "$shipped "
check "both clones' zips hold the same names" \
  test "$(unzip -Z1 "$first/$package")" = "$(unzip -Z1 "$second/$package")"
for file in $(unzip -Z1 "$first/$package"); do
  check "$file is the same from both clones" same_files "$tmp/first/$file" "$tmp/second/$file"
done
check "the zip is the same from both clones" same_files "$first/$package" "$second/$package"
check "SHA256SUMS names the zip" bash -c "cd '$first/dist' && sha256sum --quiet -c SHA256SUMS"
lists_with_size() {  # release output, unpacked directory, file
  grep -q -x -F "release:   $3 $(stat -c %s "$2/$3") bytes" "$1"
}
for file in $(unzip -Z1 "$second/$package"); do
  check "release.sh prints $file with its size" lists_with_size "$tmp/release.out" "$tmp/second" "$file"
done

# README.txt is the authors' guide with the version in its title line, and
# reads in a terminal.
readme="$tmp/first/README.txt"
check "README.txt begins with the version" test "$(head -n 1 "$readme")" = "update 0.20.0 for 64-bit Windows"
check "README.txt is docs/authors.md" cmp -s <(tail -n +2 "$readme") <(tail -n +2 "$first/docs/authors.md")
check "README.txt tells the staging convention" grep -q -F 'update.exe [main-app-name]' "$readme"
check "README.txt tells the statuses" grep -q -E '^\| 101 \|' "$readme"
check "README.txt tells how to install the Node package" \
  grep -q -F 'npm install ./update-client-0.20.0.tgz' "$readme"
author_install='npm install --os=win32 --cpu=x64 --ignore-scripts ./update-client-0.20.0.tgz'
check "README.txt tells how to install it for Windows on another system" \
  grep -q -x -F "$author_install" "$readme"
check "README.txt names the npm that honours --os and --cpu" \
  grep -q -F 'npm honours `--os` and `--cpu` from' "$readme"
no_long_line() {
  python3 -c '
import sys
long = [n for n, line in enumerate(open(sys.argv[1], encoding="utf-8"), 1) if len(line.rstrip("\n")) > 100]
if long: print("README.txt: lines over 100 characters:", *long, file=sys.stderr)
sys.exit(1 if long else 0)' "$1"
}
check "README.txt has no line over 100 characters" no_long_line "$readme"
# Files that are not in the zip, the tests and the static library are no
# business of an author's.
check "README.txt names no file outside the zip" \
  bash -c '! grep -n -E "(client|docs|scripts|tests|tools|cmake)/|libupdate_client|[A-Z][A-Za-z]*Test\." "$1" >&2' _ "$readme"

# --- The unpacked files under Wine --------------------------------------------

# A fatal stop inside run_update's work: a directory met twice through a link
# makes the second rename of its staged file fail. Always in the same
# directory, so that two runs can be compared byte for byte.
run_fatal_stop() {  # exe label
  local dir="$tmp/install"
  rm -rf "$dir"
  mkdir -p "$dir/sub"
  cp "$1" "$dir/update.exe"
  cp "$tmp/first/update.pdb" "$dir/"
  : >"$dir/mirn.exe"
  echo old >"$dir/sub/a"
  echo new >"$dir/sub/_new_a"
  ln -s sub "$dir/sub2"
  (cd "$dir" && UPDATE_BACKTRACE=1 wine "$dir/update.exe" mirn.exe >"$tmp/$2.out" 2>"$tmp/$2.raw" </dev/null)
  echo $? >"$tmp/$2.status"
  # Wine's loader may add notes of its own on the first run.
  grep -v -e 'wine32' -e 'multiarch' -e 'dpkg --add-architecture' -e 'apt-get install' \
    "$tmp/$2.raw" >"$tmp/$2.err"
}
names_run_update_with_line() {
  grep -A1 -E '^ +[0-9]+: run_update$' "$1" | grep -q -E '^ +at .*update\\run\.cpp:[0-9]+$'
}
run_fatal_stop "$tmp/first/update.exe" unsigned
check "the unpacked update.exe stops with status 101" test "$(cat "$tmp/unsigned.status")" = 101
check "its short trace names run_update with file and line" names_run_update_with_line "$tmp/unsigned.err"

# A wrong command line: the usage line and status 2.
run_stage_usage() {  # exe label
  local dir="$tmp/stage-install"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$1" "$dir/update-stage.exe"
  cp "$tmp/first/update-stage.pdb" "$dir/"
  (cd "$dir" && wine "$dir/update-stage.exe" no-such-command >"$tmp/$2.out" 2>"$tmp/$2.raw" </dev/null)
  echo $? >"$tmp/$2.status"
  grep -v -e 'wine32' -e 'multiarch' -e 'dpkg --add-architecture' -e 'apt-get install' \
    "$tmp/$2.raw" >"$tmp/$2.err"
}
run_stage_usage "$tmp/first/update-stage.exe" stage-unsigned
check "the unpacked update-stage.exe gives status 2 for a wrong command line" \
  test "$(cat "$tmp/stage-unsigned.status")" = 2
check "it prints its usage line" grep -q -F 'usage: update-stage stage INSTALL_DIR' "$tmp/stage-unsigned.err"

# An author's C program, built against the unpacked header and import
# library only, runs with the unpacked DLL beside it: discarding in an empty
# directory removes nothing.
run_kit_program() {  # dll label
  local dir="$tmp/kit-program"
  rm -rf "$dir"
  mkdir -p "$dir/install"
  cp "$tmp/kit-program.exe" "$1" "$dir/"
  (cd "$dir" && wine "$dir/kit-program.exe" 'install' >"$tmp/$2.out" 2>"$tmp/$2.raw" </dev/null)
  echo $? >"$tmp/$2.status"
}
cat >"$tmp/kit-program.c" <<'EOF'
#include <stdio.h>
#include <wchar.h>
#include "update_client.h"

int wmain(int argc, wchar_t** argv) {
  DWORD removed = 99;
  DWORD code = argc == 2 ? update_discard_staged(argv[1], &removed) : 87;
  printf("code %lu, removed %lu\n", (unsigned long)code, (unsigned long)removed);
  return code == 0 ? 0 : 1;
}
EOF
check "a C11 program builds against kit/update_client.h and kit/update_client.lib" \
  x86_64-w64-mingw32-gcc -std=c11 -Wall -Wextra -Werror -municode -I"$tmp/first/kit" "$tmp/kit-program.c" \
    -L"$tmp/first/kit" -lupdate_client -o "$tmp/kit-program.exe"
run_kit_program "$tmp/first/kit/update_client.dll" kit-unsigned
check "it runs with the unpacked update_client.dll" \
  test "$(cat "$tmp/kit-unsigned.status"):$(tr -d '\r' <"$tmp/kit-unsigned.out")" = "0:code 0, removed 0"

# --- The Node package ------------------------------------------------------------

tarball=dist/update-client-0.20.0.tgz
check "both clones' Node tarballs are the same" same_files "$first/$tarball" "$second/$tarball"
check "release.sh prints the tarball with its size" \
  grep -q -F "release: $tarball $(stat -c %s "$second/$tarball") bytes" "$tmp/release.out"
check "SHA256SUMS names the zip and the tarball" test "$(cut -d' ' -f3 "$first/dist/SHA256SUMS" | tr '\n' ' ')" = \
  "${package#dist/} ${tarball#dist/} "
npm_files="package/LICENSE package/README.md package/index.d.ts package/index.js package/package.json"
npm_files+=" package/update_client.dll"
check "the tarball holds $npm_files" test "$(tar -tzf "$first/$tarball" | sort | tr '\n' ' ')" = "$npm_files "
mkdir -p "$tmp/npm"
tar -xzf "$first/$tarball" -C "$tmp/npm"
check "the tarball's DLL is the zip's" same_files "$tmp/npm/package/update_client.dll" "$tmp/first/kit/update_client.dll"
package_field() { node -p "JSON.stringify(require('$tmp/npm/package/package.json').$1)"; }
check "its package.json has the release's version" test "$(package_field version)" = '"0.20.0"'
check "it names no test tool" test "$(package_field devDependencies)" = undefined
check "its one dependency is koffi" test "$(node -p "Object.keys(require('$tmp/npm/package/package.json').dependencies).join()")" = koffi

# An author's project: the tarball installed as the README says for a
# Windows application built here (npm told that the project is a Windows
# one, by an npm that honours that), then required by the Windows node.exe.
author="$tmp/author project"
mkdir -p "$author/install"
printf '{ "name": "author-app", "version": "1.0.0", "private": true }\n' >"$author/package.json"
printf '%s\n' "const kit = require('update-client');" \
  'kit.discard(process.argv[2]).then((n) => console.log(`removed ${n}`), (e) => console.log(`code ${e.code}`));' \
  >"$author/main.js"
cp "$first/$tarball" "$author/"
check "the npm installing it honours --os and --cpu (npm $(npm --version))" \
  update_npm_honours_os "$(npm --version)"
# The README's command, quiet and with the tree's download cache.
check "npm installs the tarball into an empty project" bash -c \
  'cd "$1" && $2 --no-audit --no-fund --loglevel=error --cache "$3/build/npm-cache" >"$4" 2>&1' _ \
  "$author" "$author_install" "$root" "$tmp/npm-install.out"
check "the installed package holds the DLL beside index.js" \
  same_files "$author/node_modules/update-client/update_client.dll" "$tmp/first/kit/update_client.dll"
windows_path() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }
bash scripts/node-wine.sh "$tmp/author.out" "$(windows_path "$author/main.js")" "$(windows_path "$author/install")"
check "the Windows node.exe runs it: discarding in an empty directory removes nothing" \
  test "$(tr -d '\r' <"$tmp/author.out")" = "removed 0"

# --- Signing --------------------------------------------------------------------

password="throwaway 'pass' $(openssl rand -hex 12)"
export UPDATE_TEST_PASSWORD="$password"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=update release test" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1 &&
  openssl pkcs12 -export -inkey "$tmp/key.pem" -in "$tmp/cert.pem" -out "$tmp/cert.pfx" \
    -passout env:UPDATE_TEST_PASSWORD
check "a self-signed code-signing certificate is made" test -s "$tmp/cert.pfx"
unset UPDATE_TEST_PASSWORD

unsigned_zip="$tmp/unsigned.zip"
cp "$first/$package" "$unsigned_zip"
UPDATE_SIGN_PFX="$tmp/cert.pfx" UPDATE_SIGN_PASSWORD="$password" release "$first"
check "release.sh signs" test $? -eq 0
mkdir -p "$tmp/signed"
unzip -q "$first/$package" -d "$tmp/signed"
signed_files="update.exe update-stage.exe kit/update_client.dll"
# Its report goes to a file of its own, not into this script's output.
verifies() { osslsigncode verify -CAfile "$tmp/cert.pem" -in "$1" >"$tmp/verify.out" 2>&1; }
for file in $signed_files; do
  check "osslsigncode verify accepts the signature of $file" verifies "$tmp/signed/$file"
done
check "the password shows in no output" bash -c "! grep -q -F -e \"\$1\" \"\$2\" \"\$3\"" _ \
  "$password" "$tmp/release.out" "$tmp/release.err"
check "the password is in no file of the clone" bash -c "! grep -r -q -F -e \"\$1\" \"\$2\"" _ "$password" "$first"

# Without its signature (and the header checksum that signing sets), the
# signed executable is the unsigned one.
without_checksum() {
  python3 -c '
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
struct.pack_into("<I", data, pe + 24 + 64, 0)
sys.stdout.buffer.write(data)' "$1"
}
for file in $signed_files; do
  rm -f "$tmp/stripped"
  osslsigncode remove-signature -in "$tmp/signed/$file" -out "$tmp/stripped" >/dev/null 2>&1
  check "the signed $file differs only by its signature" \
    cmp -s <(without_checksum "$tmp/stripped") <(without_checksum "$tmp/first/$file")
done
for file in $(unzip -Z1 "$first/$package"); do
  case " $signed_files " in *" $file "*) continue ;; esac
  check "signing leaves $file as it was" same_files "$tmp/signed/$file" "$tmp/first/$file"
done

run_fatal_stop "$tmp/signed/update.exe" signed
check "the signed update.exe ends with the same status" same_files "$tmp/signed.status" "$tmp/unsigned.status"
check "the signed update.exe writes the same standard output" same_files "$tmp/signed.out" "$tmp/unsigned.out"
check "the signed update.exe writes the same report and trace" same_files "$tmp/signed.err" "$tmp/unsigned.err"
run_stage_usage "$tmp/signed/update-stage.exe" stage-signed
for part in status out err; do
  check "the signed update-stage.exe gives the same $part" same_files "$tmp/stage-signed.$part" "$tmp/stage-unsigned.$part"
done
run_kit_program "$tmp/signed/kit/update_client.dll" kit-signed
mkdir -p "$tmp/npm-signed"
tar -xzf "$first/$tarball" -C "$tmp/npm-signed"
check "the signed release's tarball holds the signed DLL" \
  same_files "$tmp/npm-signed/package/update_client.dll" "$tmp/signed/kit/update_client.dll"
check "the program runs with the signed update_client.dll as with the unsigned one" \
  test "$(cat "$tmp/kit-signed.status"):$(tr -d '\r' <"$tmp/kit-signed.out")" = "0:code 0, removed 0"

# --- Bad input: one line, dist/ as it was ---------------------------------------

signed_sums="$(cat "$first/dist/SHA256SUMS")"
refused() {  # name expected-text: release.sh failed with that one line
  local name="$1" expected="$2" status=$3
  check "$name: exit status 1" test "$status" -eq 1
  check "$name: one line on standard error" test "$(wc -l <"$tmp/release.err")" -eq 1
  check "$name: it says why" grep -q -F -e "$expected" "$tmp/release.err"
  check "$name: dist/ is as it was" test "$(cat "$first/dist/SHA256SUMS")" = "$signed_sums"
  check "$name: no temporary dist/ left" test -z "$(find "$first" -maxdepth 1 -name '.dist.*')"
  check "$name: the password shows in no output" bash -c "! grep -q -F -e \"\$1\" \"\$2\" \"\$3\"" _ \
    "$password" "$tmp/release.out" "$tmp/release.err"
}

cp "$tmp/cert.pem" "$tmp/not-a-pfx.pfx"
# A time-stamp server that refuses every connection (the discard port).
no_server=http://127.0.0.1:9/
# name | UPDATE_SIGN_PFX | UPDATE_SIGN_PASSWORD | UPDATE_SIGN_TIMESTAMP_URL | expected text
sign_cases=(
  "missing certificate file|$tmp/missing.pfx|$password||no readable certificate file"
  "wrong password|$tmp/cert.pfx|not the password||wrong password or not a PKCS#12 file"
  "certificate that is no PKCS#12 file|$tmp/not-a-pfx.pfx|$password||wrong password or not a PKCS#12 file"
  "password without a certificate||$password||UPDATE_SIGN_PFX is not"
  "certificate without a password|$tmp/cert.pfx|||UPDATE_SIGN_PASSWORD is not"
  "unreachable time-stamp server|$tmp/cert.pfx|$password|$no_server|osslsigncode could not sign update.exe"
)
for entry in "${sign_cases[@]}"; do
  IFS='|' read -r name pfx pass url expected <<<"$entry"
  UPDATE_SIGN_PFX="$pfx" UPDATE_SIGN_PASSWORD="$pass" UPDATE_SIGN_TIMESTAMP_URL="$url" release "$first"
  refused "$name" "$expected" $?
done

echo changed >>"$first/README.md"
: >"$first/new-file.txt"
release "$first"
refused "dirty tree" "README.md" $?
check "dirty tree: the new file is named too" grep -q -F new-file.txt "$tmp/release.err"

echo "release checks: $((SECONDS - started)) s"
if [ $failures -ne 0 ]; then
  echo "release checks: $failures failed" >&2
  exit 1
fi
echo "release checks: all passed"
