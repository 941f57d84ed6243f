#!/usr/bin/env bash
# Compares the kit's periods (client/base/periods.h) with the guide's table
# of periods (docs/authors.md, "Periods"): the same names, in words, and the
# same lengths, each period once. Exits 1 naming every difference.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - client/base/periods.h docs/authors.md <<'PY'
import re, sys
header, guide = (open(p, encoding="utf-8").read() for p in sys.argv[1:3])
def words(name):  # kStillWaitingMs -> "still waiting"
    return " ".join(w.lower() for w in re.findall(r"[A-Z][a-z]*", name[1:-2]))
def length(ms):
    return f"{ms // 1000} s" if ms % 1000 == 0 else f"{ms} ms"
code = {words(n): length(int(v.replace("'", ""))) for n, v in
        re.findall(r"constexpr win::DWORD (k\w+Ms) = ([0-9']+);", header)}
section = guide.split("\n## Periods\n", 1)[1].split("\n## ", 1)[0]
table = {}
for row in re.findall(r"^\| ([a-z][a-z ]*) \| ([0-9][^|]*) \|", section, re.M):
    if row[0] in table:
        print(f"check_periods: the guide names '{row[0]}' twice")
        sys.exit(1)
    table[row[0]] = row[1].strip()
problems = [f"'{n}': {code[n]} in the kit, {table.get(n, 'missing')} in the guide"
            for n in code if table.get(n) != code[n]]
problems += [f"'{n}': in the guide, not in the kit" for n in table if n not in code]
for p in problems:
    print("check_periods: " + p)
if not code:
    print("check_periods: no periods found in client/base/periods.h")
    sys.exit(1)
if problems:
    sys.exit(1)
print(f"check_periods: {len(code)} periods, the guide's table as the kit's")
PY
