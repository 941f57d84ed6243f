# The npm that installs the Node package's Windows modules on Linux.
#
# Sourced (". scripts/npm-env.sh"). Only an npm from 10.1 on (and 9.9 on its
# 9 line) honours --os and --cpu; an older one ignores them without a word
# and installs koffi's binary for Linux instead of its win32-x64 one, which
# the Windows node.exe then cannot load. When the npm on PATH is such an
# older one (Debian 12 has 9.2), build/npm/bin comes first on PATH: there
# scripts/node-setup.sh installs npm $update_npm_version with npm itself.

_update_npm_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
update_npm_version=10.9.4
update_npm_dir="$_update_npm_root/build/npm"

# Whether npm of the version $1 (as `npm --version` prints it) honours --os
# and --cpu.
update_npm_honours_os() {
  local major minor
  [[ "$1" =~ ^([0-9]+)\.([0-9]+)\. ]] || return 1
  major="${BASH_REMATCH[1]}" minor="${BASH_REMATCH[2]}"
  [ "$major" -gt 10 ] || { [ "$major" -eq 10 ] && [ "$minor" -ge 1 ]; } ||
    { [ "$major" -eq 9 ] && [ "$minor" -ge 9 ]; }
}

# Puts build/npm/bin first on PATH when the npm there is needed and installed.
update_npm_path() {
  command -v npm >/dev/null 2>&1 || return 0
  update_npm_honours_os "$(npm --version 2>/dev/null)" && return 0
  [ -x "$update_npm_dir/bin/npm" ] && export PATH="$update_npm_dir/bin:$PATH"
  return 0
}
update_npm_path
