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
    with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
        requests = []
        for line in log:
            m = REQUEST.match(line)
            if m and not m.group(3).startswith(") = "):  # a reply otherwise
                requests.append((m.group(1), m.group(3)))
    # The benchmark's thread that calls, and its thread that looks for the
    # first line (which marks the moment it saw it): its looking is left out.
    looker = {}
    for thread, rest in requests:
        mark = MARK.search(rest)
        if mark and mark.group(2) == "first":
            looker[mark.group(1)] = thread
    counts = {}
    caller = None
    kind = None
    calling = False  # from the call's start until it returned
    waiting = False  # from the call's start until the first line was seen
    for thread, rest in requests:
        mark = MARK.search(rest)
        if mark:
            kind, moment = mark.groups()
            counts.setdefault(kind, {"call": 0, "first": 0})
            if moment == "begin":
                caller = thread
                calling = waiting = True
            elif moment == "called":
                calling = False
            else:
                waiting = False
            continue
        if kind is None:
            continue
        if calling and thread == caller:
            counts[kind]["call"] += 1
        if waiting and thread != looker.get(kind) and (calling or thread != caller):
            counts[kind]["first"] += 1
    for kind in ("plain", "watched"):
        if kind in counts:
            print(f"{kind} call {counts[kind]['call']} first {counts[kind]['first']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
