#!/usr/bin/env python3
"""Counts wineserver round trips in a request log (wineserver -f -d2) of a
marked run of bench/watched.exe (--mark): for each hand-over (plain,
watched), the caller's own requests during the call, and every process's
requests from the call's start until the updater's first line was seen (the
benchmark's own polling left out). Prints one line per hand-over:

    plain call N first M
    watched call N first M

Usage: count_requests.py SERVER_LOG
"""
import re
import sys

REQUEST = re.compile(r"^([0-9a-f]{4,}): ([a-z_]+)\((.*)$")
MARK = re.compile(r'name=L"mark-(plain|watched)-(begin|called|first|end)"')


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    counts = {}
    caller = None
    kind = None
    phase = None  # "call", "wait" (until the first line), None outside
    with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
        for line in log:
            m = REQUEST.match(line)
            if not m:
                continue
            thread, _name, rest = m.groups()
            if rest.startswith(") = "):
                continue  # a reply
            mark = MARK.search(rest)
            if mark:
                caller = thread
                kind, moment = mark.groups()
                counts.setdefault(kind, {"call": 0, "first": 0})
                phase = {"begin": "call", "called": "wait", "first": None, "end": None}[moment]
                continue
            if phase is None:
                continue
            if thread == caller:
                if phase == "call":
                    counts[kind]["call"] += 1
                    counts[kind]["first"] += 1
            else:
                counts[kind]["first"] += 1
    for kind in ("plain", "watched"):
        if kind in counts:
            print(f"{kind} call {counts[kind]['call']} first {counts[kind]['first']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
