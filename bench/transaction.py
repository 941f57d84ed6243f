#!/usr/bin/env python3
"""Times the watched update's transaction against the plain updater run.

    transaction.py --bin DIR --update EXE --work DIR --rounds N --results FILE

On the "app" tree of bench/gen_tree.py (2,000 files, 100 of them staged),
each round runs bench/transaction.cpp three times, in rotating order, each on
a fresh copy of the tree (cp -a, synced to disk first): "plain" (update.exe
alone, as a hand-over without the watcher runs it), "done" (the old version
kept, update.exe, the settle after its success) and "rollback" (kept,
update.exe, then the settle as after a failure, which puts back every file).
The first round is not counted. Then one more run of each under a wineserver
of its own started with -f -d2, whose request log gives each step's round
trips (the requests between the program's marks; Wine's idle services add
a few). Writes the section "The watched update's transaction" of the
results file, replacing an earlier one.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_tree  # noqa: E402

HEADING = "## The watched update's transaction"
WINE = os.environ.get("WINELOADER", "wine")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def check(run_dir, targets, mode):
    """Every target new and no staged file after "done" and "plain"; every
    target old with its staged file after "rollback"; nothing kept."""
    for target in targets:
        path = os.path.join(run_dir, target)
        staged = os.path.join(os.path.dirname(path), gen_tree.STAGING_PREFIX + os.path.basename(path))
        with open(path, "rb") as f:
            head = f.read(4)
        if mode == "rollback":
            if head != b"OLD " or not os.path.exists(staged):
                return f"{target} is not old with its staged file"
        elif head != b"NEW " or os.path.exists(staged):
            return f"{target} is not new"
    kept = os.path.join(run_dir, "_update_kit", "kept")
    if os.path.isdir(kept) and os.listdir(kept):
        return "kept files left"
    if os.path.exists(os.path.join(run_dir, "_update_kit", "journal")):
        return "the journal left"
    return None


REQUEST = re.compile(r"^[0-9a-f]{4}: [a-z_]+\(.*\)\s*$")
MARK = re.compile(r'name=L"bench-step-(\w+)-(\w+)"')


def round_trips(args, template, run_dir):
    """{mode: {step: requests}} from one run of each mode under a logging server."""
    env = dict(os.environ)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    subprocess.run(["wineserver", "-k"], **quiet)
    subprocess.run(["wineserver", "-w"], **quiet)
    log_path = os.path.join(args.work, "requests.log")
    with open(log_path, "wb") as log:
        # Persistent (-p): a server that exits with its last process would be
        # replaced by one that logs nothing between two runs.
        server = subprocess.Popen(["wineserver", "-f", "-d2", "-p"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log, env=env)
        time.sleep(0.5)
        # The services start with the first program; the counted runs come after.
        subprocess.run([WINE, os.path.join(args.bin, "empty.exe")], **quiet)
        time.sleep(2)
        for mode in ("plain", "done", "rollback"):
            if os.path.lexists(run_dir):
                shutil.rmtree(run_dir)
            subprocess.run(["cp", "-a", template, run_dir], check=True)
            os.sync()
            subprocess.run([WINE, os.path.join(args.bin, "transaction.exe"), windows_path(run_dir), mode], **quiet)
        subprocess.run(["wineserver", "-k"], **quiet)
        server.wait(timeout=60)
    counts = {}
    step = None
    with open(log_path, "rb") as f:
        for raw in f:
            line = raw.decode(errors="replace")
            found = MARK.search(line)
            if found and "create_event(" in line:
                mode, step = found.group(1), found.group(2)
                step = None if step == "end" else (mode, step)
                continue
            if step and REQUEST.match(line):
                counts.setdefault(step[0], {}).setdefault(step[1], 0)
                counts[step[0]][step[1]] += 1
    os.remove(log_path)
    shutil.rmtree(run_dir, ignore_errors=True)
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory with transaction.exe and empty.exe")
    parser.add_argument("--update", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--results", required=True)
    args = parser.parse_args()

    template = os.path.join(args.work, "template-transaction")
    subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "gen_tree.py"), "app", template,
                    "--mirn", os.path.join(args.bin, "empty.exe"), "--copy", args.update], check=True)
    with open(template + ".targets", encoding="utf-8") as f:
        targets = f.read().split()
    run_dir = os.path.join(args.work, "run-transaction")
    modes = ["plain", "done", "rollback"]
    samples = {m: [] for m in modes}
    loads = []
    for round_index in range(args.rounds + 1):
        order = modes[round_index % 3:] + modes[:round_index % 3]
        for mode in order:
            if os.path.lexists(run_dir):
                shutil.rmtree(run_dir)
            subprocess.run(["cp", "-a", template, run_dir], check=True)
            os.sync()
            done = subprocess.run([WINE, os.path.join(args.bin, "transaction.exe"), windows_path(run_dir), mode],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit(f"transaction: {mode}: status {done.returncode}: {done.stderr.strip()}")
            problem = check(run_dir, targets, mode)
            if problem:
                sys.exit(f"transaction: {mode}: {problem}")
            if round_index > 0:
                samples[mode].append([float(x) for x in done.stdout.split()[:3]])
            time.sleep(0.3)
        loads.append(os.getloadavg()[0])
        print(f"  transaction: round {round_index}/{args.rounds} done (load {loads[-1]:.1f})", file=sys.stderr,
              flush=True)
    shutil.rmtree(run_dir)
    trips = round_trips(args, template, run_dir)

    def med(mode, i):
        return statistics.median(s[i] for s in samples[mode])

    def span(mode, i):
        values = [s[i] for s in samples[mode]]
        return f"{statistics.median(values):.1f} ({min(values):.1f}-{max(values):.1f})"

    plain = med("plain", 1)
    lines = [
        HEADING,
        "",
        f"Date: {time.strftime('%Y-%m-%d %H:%M')}; {args.rounds} counted rounds (after one uncounted), the three "
        f"variants interleaved in rotating order; load average {min(loads):.1f} to {max(loads):.1f} "
        f"(median {statistics.median(loads):.1f}). Command: `bash bench/run.sh` (or `BENCH_PARTS=transaction bash "
        "bench/run.sh` for this section alone).",
        "",
        "The app tree (2,000 files, 100 staged). bench/transaction.cpp runs the kit's own engine in one process "
        "under Wine and times each step with QueryPerformanceCounter: the keep (100 hard links in "
        "`_update_kit\\kept`, the journal written under a temporary name, flushed and renamed with "
        "write-through), update.exe as the watcher starts it (it walks the tree, renames the 100 staged files "
        "and starts the empty program as mirn.exe), and the settle: after a success (the journal rewritten as "
        "completing, the 100 kept links deleted, the outcome written durably, the journal deleted), or as after "
        "a failure (each of the 100 files renamed back to its staged name and its kept file renamed over it, "
        "both with write-through, then the same clearing). Medians in ms, fastest and slowest run in "
        "parentheses.",
        "",
        "| variant | keep ms | update.exe ms | settle ms | total ms | total / plain |",
        "|---|---|---|---|---|---|",
    ]
    for mode, label in (("plain", "plain hand-over (update.exe alone)"), ("done", "watched, success"),
                        ("rollback", "watched, rolled back")):
        totals = [sum(s) for s in samples[mode]]
        lines.append(f"| {label} | {span(mode, 0) if mode != 'plain' else '-'} | {span(mode, 1)} | "
                     f"{span(mode, 2) if mode != 'plain' else '-'} | {statistics.median(totals):.1f} | "
                     f"{statistics.median(totals) / plain:.2f} |")
    def trip(mode, step):
        return str(trips.get(mode, {}).get(step, "-"))

    lines += [
        "",
        "Wineserver round trips (requests in the server's log between the program's marks, one run each; "
        "the deterministic measure where times drift with the load):",
        "",
        "| variant | keep | update.exe | settle |",
        "|---|---|---|---|",
        f"| plain hand-over | - | {trip('plain', 'updater')} | - |",
        f"| watched, success | {trip('done', 'keep')} | {trip('done', 'updater')} | {trip('done', 'settle')} |",
        f"| watched, rolled back | {trip('rollback', 'keep')} | {trip('rollback', 'updater')} | "
        f"{trip('rollback', 'settle')} |",
    ]
    lines += [
        "",
        f"The transaction's own cost on this tree: keeping {med('done', 0):.1f} ms, settling after a success "
        f"{med('done', 2):.1f} ms, a rollback of 100 files {med('rollback', 2):.1f} ms, against "
        f"{plain:.1f} ms for the plain updater run (the watcher's own start, a copy of update-stage.exe and "
        "one more process, comes on top).",
        "",
    ]
    section = "\n".join(lines)
    text = open(args.results, encoding="utf-8").read() if os.path.exists(args.results) else ""
    at = text.find(HEADING)
    if at >= 0:
        end = text.find("\n## ", at + len(HEADING))
        text = text[:at] + section + (text[end + 1:] if end >= 0 else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(args.results, "w", encoding="utf-8") as f:
        f.write(text)
    print(section)


if __name__ == "__main__":
    main()
