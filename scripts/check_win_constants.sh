#!/usr/bin/env bash
# Checks that the Windows implementation of each platform header compares
# everything the header types by hand with the Windows SDK at compile time
# (core/platform_checks_win32.h), and names each thing it leaves out:
#   a constant (constexpr)     an entry X(NAME) of a list of constants (a list
#                              is expanded by UPDATE_KEEP and by a comparison),
#                              or our_NAME written out, which only a check of
#                              its own does (UPDATE_KEEP pastes the name)
#   a type (using, capitals)   UPDATE_SAME_TYPE(NAME)
#   an enumerator              UPDATE_SAME_ENUMERATOR(NAME)
#   a struct (capitals)        UPDATE_SAME_LAYOUT(NAME), and for each member
#                              UPDATE_SAME_FIELD(NAME, member)
# Reads the headers' own layout: declarations at the start of a line, one
# enum on one line, the members of a struct indented up to its closing "};".
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=(
  core/platform.h core/platform_win32.cpp
  update/platform.h update/platform_win32.cpp
  client/platform/platform.h client/platform/win32/platform_win32.cpp
  client/platform/winhttp.h client/platform/win32/winhttp_win32.cpp
)

# The things of a header, one a line: "constant NAME", "type NAME",
# "enumerator NAME", "struct NAME" and "field NAME member".
things() {
  awk '
    { line = $0; sub(/ *\/\/.*$/, "", line) }
    line ~ /^(inline )?constexpr / && match(line, /[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])? = /) {
      name = substr(line, RSTART, RLENGTH); sub(/(\[[^]]*\])? = $/, "", name)
      print "constant", name
    }
    line ~ /^using [A-Z][A-Z0-9_]* = / { split(line, words, " "); print "type", words[2] }
    line ~ /^enum / {
      if (line !~ /};/) { print "unread enum over several lines: " line > "/dev/stderr"; exit 1 }
      body = line; sub(/^[^{]*{/, "", body); sub(/}.*/, "", body)
      n = split(body, entries, ",")
      for (i = 1; i <= n; i++) { split(entries[i], parts, "="); gsub(/ /, "", parts[1]); print "enumerator", parts[1] }
    }
    line ~ /^struct [A-Z][A-Z0-9_]* \{/ { split(line, words, " "); current = words[2]; print "struct", current; next }
    current != "" && line ~ /^};/ { current = ""; next }
    current != "" && line ~ /;$/ && line !~ /^ *};/ {
      sub(/ *(\[[^]]*\])?( = [^;]*)?;$/, "", line); sub(/.*[ *]/, "", line)
      print "field", current, line
    }
  ' "$1"
}

status=0
for ((i = 0; i < ${#pairs[@]}; i += 2)); do
  header=${pairs[i]}
  checks=${pairs[i + 1]}
  list=$(things "$header") || exit 1
  [ -n "$list" ] || { echo "check_win_constants: nothing read from $header" >&2; exit 1; }
  code=$(grep -v '^ *//' "$checks")
  missing=0
  while read -r kind name member; do
    case $kind in
      constant) pattern="\\bX\\($name[,)]|\\bour_$name\\b" ;;
      type) pattern="\\bUPDATE_SAME_TYPE\\($name\\)" ;;
      enumerator) pattern="\\bUPDATE_SAME_ENUMERATOR\\($name\\)" ;;
      struct) pattern="\\bUPDATE_SAME_LAYOUT\\($name\\)" ;;
      field) pattern="\\bUPDATE_SAME_FIELD\\($name, $member\\)" ;;
    esac
    if ! grep -Eq "$pattern" <<<"$code"; then
      echo "check_win_constants: $header: the $kind ${name}${member:+::$member} is not compared with the SDK in $checks" >&2
      missing=$((missing + 1))
    fi
  done <<<"$list"
  if [ $missing -eq 0 ]; then
    echo "check_win_constants: $header: $(wc -l <<<"$list") names, each compared with the SDK in $checks"
  else
    status=1
  fi
done
exit $status
