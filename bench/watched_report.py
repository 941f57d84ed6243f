#!/usr/bin/env python3
"""Writes the watched hand-over's section of bench/RESULTS.md from the
output of bench/watched.exe, bench/watch_phases.exe and
bench/count_requests.py, replacing the section when the file has one and
appending it otherwise.

Usage: watched_report.py RESULTS WATCHED_OUT PHASES_OUT COUNTS_OUT
"""
import datetime
import os
import re
import sys

HEADING = "## The watched hand-over"


def numbers(pattern: str, text: str):
    m = re.search(pattern, text, re.M)
    return [float(x) for x in m.groups()] if m else None


def section(watched: str, phases: str, counts: str) -> str:
    times = r"call ([\d.]+) first ([\d.]+) rename ([\d.]+) started ([\d.]+) end ([\d.]+)$"
    plain = numbers(r"^median plain " + times, watched)
    kit = numbers(r"^median watched " + times, watched)
    ratio = numbers(r"^median first-line ratio ([\d.]+) \(([\d.]+)-([\d.]+)\)$", watched)
    started = numbers(r"^median started ratio ([\d.]+) \(([\d.]+)-([\d.]+)\)$", watched)
    steps = numbers(r"^median lock ([\d.]+) recover ([\d.]+) check ([\d.]+) keep ([\d.]+)$", phases)
    trials = len(re.findall(r"^trial \d+ watched ", watched, re.M))
    req_plain = numbers(r"^plain call (\d+) first (\d+)$", counts)
    req_kit = numbers(r"^watched call (\d+) first (\d+)$", counts)
    try:
        load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    except OSError:
        load = "unknown"
    lines = [
        HEADING,
        "",
        f"Date: {datetime.datetime.now():%Y-%m-%d %H:%M}; load average (1, 5, 15 min) at the end: {load}  ",
        "Command: `bash bench/run.sh` (`BENCH_PARTS=watched` for this section alone).",
        "",
        "bench/watched.cpp: install directories with 100 staged files of 4 KiB in 10 directories, a",
        "fresh one per hand-over; `update_hand_over` and `update_hand_over_watched` from",
        "update_client.dll, in alternating order, each with a log. The call's own time, and the time",
        "from the call's start until the log holds the updater's first `Replacing` line, until that",
        "line's staged file is renamed, until the application that the updater starts again (the new",
        "version; bench/started.cpp, which creates a file) runs, and until the update's end (the",
        "updater's file free again; watched, also the watcher's `update done` line and its end), all",
        "polled every millisecond; each hand-over runs to its end (and is checked) before the next",
        "begins; the first line is looked for beside the call, from its start on.",
        "",
    ]
    if plain and kit and ratio:
        lines += [
            f"| {trials} trials, medians, ms | the call itself | to the first line | to the first rename "
            "| to the new version's start | to the end |",
            "|---|---|---|---|---|---|",
            f"| plain hand-over | {plain[0]:.1f} | {plain[1]:.1f} | {plain[2]:.1f} | {plain[3]:.1f} | {plain[4]:.1f} |",
            f"| watched hand-over | {kit[0]:.1f} | {kit[1]:.1f} | {kit[2]:.1f} | {kit[3]:.1f} | {kit[4]:.1f} |",
            "",
            f"First line, watched / plain: {ratio[0]:.2f} (per-trial ratios {ratio[1]:.2f} to {ratio[2]:.2f}); the goal",
            f"is 1.20 or less: **{'met' if ratio[0] <= 1.2 else 'not met'}**.",
        ]
        if started:
            lines += [
                f"The new version's start, watched / plain: {started[0]:.2f} (per-trial ratios {started[1]:.2f} to",
                f"{started[2]:.2f}).",
            ]
        lines += [""]
    if req_plain and req_kit:
        lines += [
            "Wineserver requests (one marked trial under `wineserver -f -d2`, counted by",
            "bench/count_requests.py; deterministic where times drift with the load): the call itself",
            f"{int(req_plain[0])} plain, {int(req_kit[0])} watched; from the call to the first line, every",
            f"process's requests {int(req_plain[1])} plain, {int(req_kit[1])} watched.",
            "",
        ]
    if steps:
        lines += [
            "What comes before the first rename, each step timed alone on the same install",
            f"(bench/watch_phases.cpp, medians): the lock {steps[0]:.1f} ms, the look for a stopped update",
            f"{steps[1]:.1f} ms and the check {steps[2]:.1f} ms (in the call, before the updater starts), the",
            f"keep step (100 hard links and the durable journal) {steps[3]:.1f} ms (in the watcher, while the",
            "updater walks and waits at its first target).",
            "",
        ]
    return "\n".join(lines)


def main() -> int:
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    results, watched_out, phases_out, counts_out = sys.argv[1:]

    def read(path: str) -> str:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    text = section(read(watched_out), read(phases_out), read(counts_out))
    old = read(results)
    at = old.find(HEADING)
    if at >= 0:
        end = old.find("\n## ", at + len(HEADING))
        rest = old[end + 1:] if end >= 0 else ""
        new = old[:at] + text + ("\n" + rest if rest else "")
    else:
        new = old.rstrip("\n") + "\n\n" + text
    with open(results, "w", encoding="utf-8") as f:
        f.write(new.rstrip("\n") + "\n")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
