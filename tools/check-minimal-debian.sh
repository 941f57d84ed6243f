#!/usr/bin/env bash
# Runs the README's two commands on a minimal Debian 12: makes a
# `debootstrap --variant=minbase bookworm` chroot in a temporary directory,
# adds git only, clones the given commit or branch of this repository into it
# (default: main) and runs `bash scripts/demo.sh` and `bash scripts/test.sh`
# there, as root. Everything else the commands need they must install
# themselves (scripts/setup.sh).
#
# Usage (as root): bash tools/check-minimal-debian.sh [commit-or-branch]
#
# Prints the time of each step and the packages that were installed by hand
# in the chroot beyond the minimal system and git, and keeps the logs in
# build/minimal-debian/. Ends every process left in the chroot, unmounts what
# it mounted and removes the chroot, also when it is cut short. Not part of
# scripts/test.sh: it takes about 17 minutes and downloads about 1 GB.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
ref="${1:-main}"
mirror="${UPDATE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

[ "$(id -u)" -eq 0 ] || { echo "check-minimal-debian: run as root" >&2; exit 1; }
commit="$(git rev-parse --verify -q "$ref^{commit}")" ||
  { echo "check-minimal-debian: no commit '$ref'" >&2; exit 1; }
bash scripts/setup.sh debootstrap >/dev/null

work="$(mktemp -d /var/tmp/update-minimal-debian.XXXXXX)"
target="$work/root"
logs="$root/build/minimal-debian"
rm -rf "$logs"
mkdir -p "$logs"
mounted=()

# Processes still running with the chroot as their root (a wineserver of a
# cut-short test, for instance): ended by their ids.
end_chroot_processes() {
  local pid pids=()
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$target" ] && pids+=("${pid#/proc/}")
  done
  [ ${#pids[@]} -eq 0 ] && return 0
  kill "${pids[@]}" 2>/dev/null || true
  sleep 1
  kill -9 "${pids[@]}" 2>/dev/null || true
}

cleanup() {
  set +e
  end_chroot_processes
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
  done
  if grep -q " $work" /proc/mounts; then
    echo "check-minimal-debian: still mounted below $work, not removed" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mount_in() {  # mount arguments... target-inside
  local inside="$target${*: -1}"
  mkdir -p "$inside"
  mount "${@:1:$#-1}" "$inside"
  mounted+=("$inside")
}

# A machine whose traffic to the registries passes a proxy of its own names
# that proxy's certificates for Node in NODE_EXTRA_CA_CERTS: the chroot gets
# the same file, so that npm there trusts what npm here trusts.
# No locale: a fresh machine has none, and the commands set what they need.
extra_ca=()
in_chroot() {
  chroot "$target" /usr/bin/env -i HOME=/root TERM=dumb "${extra_ca[@]}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

timed() {  # name log command...: runs it, prints its time, keeps its log
  local name="$1" log="$2" start=$SECONDS status=0
  shift 2
  "$@" >"$logs/$log" 2>&1 || status=$?
  echo "check-minimal-debian: $name: $((SECONDS - start)) s, exit status $status"
  return $status
}

echo "check-minimal-debian: $ref ($commit) in $target"
timed "debootstrap --variant=minbase bookworm" debootstrap.log \
  debootstrap --variant=minbase bookworm "$target" "$mirror"

mount_in -t proc proc /proc
mount_in -t sysfs sysfs /sys
mount_in --bind /dev /dev
mount_in --bind /dev/pts /dev/pts
mount_in -t tmpfs tmpfs /dev/shm
cp /etc/resolv.conf "$target/etc/resolv.conf"
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ]; then
  cp "$NODE_EXTRA_CA_CERTS" "$target/root/extra-ca.crt"
  extra_ca=(NODE_EXTRA_CA_CERTS=/root/extra-ca.crt)
fi

in_chroot apt-mark showmanual | sort >"$logs/manual-before.txt"
timed "apt-get install git" git.log in_chroot bash -c \
  'apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends git'

git bundle create "$target/root/update.bundle" --all 2>"$logs/bundle.log"
in_chroot bash -c "cd /root && git clone -q update.bundle update && git -C update checkout -q --detach $commit"

status=0
timed "bash scripts/demo.sh" demo.log in_chroot bash -c 'cd /root/update && bash scripts/demo.sh' || status=1
timed "bash scripts/test.sh" test.log in_chroot bash -c 'cd /root/update && bash scripts/test.sh' || status=1
tail -n 1 "$logs/test.log"

in_chroot apt-mark showmanual | sort >"$logs/manual-after.txt"
echo "check-minimal-debian: installed by the commands:" \
  "$(comm -13 "$logs/manual-before.txt" "$logs/manual-after.txt" | grep -v -x git | tr '\n' ' ')"
echo "check-minimal-debian: logs in $logs"
exit $status
