#!/usr/bin/env python3
"""The watched hand-over's settle against the plain hand-over, and staging
many small files against copying them.

    settle.py --bin DIR --update EXE --kit DIR --work DIR --rounds N
              [--shapes app,medium] [--stage-files N] [--stage-rounds N]
              [--results FILE] [--label TEXT]

On the trees "app" (2,000 files, 100 staged) and "medium" (10,000 files, 500
staged) of bench/gen_tree.py, each holding update.exe, the kit's
update-stage.exe and update_client.dll (from --kit) and, as mirn.exe,
bench/recovering.cpp (the new version: the moment of its first line, then
update_recover's time), each round hands over once of each kind, in
rotating order, each on a fresh copy of the tree (cp -a, synced first):
"plain" (update_hand_over), "watched" (update_hand_over_watched without a
prepare) and "prepared" (update_prepare_watched, then the hand-over) when
the DLL exports update_prepare_watched. bench/settle.cpp makes each
hand-over and checks it; every target must be new afterwards. The first
round is not counted. Then one more hand-over of each kind under a
wineserver of its own (-f -d2): every process's requests from the call to
the new version's first line. Then bench/stage_many.cpp: --stage-files
files of 4 KiB staged through update_stage_file against CopyFileW and a
flush, in interleaved rounds, and its requests per file of one marked
round. Writes the section "The settle" of the results file (replacing an
earlier one), or with --results - prints it.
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

HEADING = "## The settle"
WINE = os.environ.get("WINELOADER", "wine")
KINDS = ("plain", "watched", "prepared")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def check(run_dir, targets):
    for target in targets:
        path = os.path.join(run_dir, target)
        staged = os.path.join(os.path.dirname(path), gen_tree.STAGING_PREFIX + os.path.basename(path))
        with open(path, "rb") as f:
            if f.read(4) != b"NEW " or os.path.exists(staged):
                return f"{target} is not new"
    if os.path.exists(os.path.join(run_dir, "_update_kit", "journal")):
        return "the journal left"
    return None


def run_wine(args, command):
    """A Windows program's run with its output through a file: a process that
    it starts, or one of Wine's services, may keep a pipe open after it."""
    out_path = os.path.join(args.work, "output.txt")
    with open(out_path, "w+", encoding="utf-8", errors="replace") as out:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=900)
        out.seek(0)
        done.stdout = out.read()
    os.remove(out_path)
    return done


def hand_over(args, template, run_dir, kind, mark=False):
    """The figures of one hand-over, None when the build has no prepare."""
    if os.path.lexists(run_dir):
        shutil.rmtree(run_dir)
    subprocess.run(["cp", "-a", template, run_dir], check=True)
    os.sync()
    time.sleep(0.3)
    command = [WINE, os.path.join(args.bin, "settle.exe"), windows_path(os.path.join(args.kit, "update_client.dll")),
               windows_path(run_dir), kind] + (["--mark"] if mark else [])
    done = run_wine(args, command)
    if done.returncode == 3 and "no prepare in this build" in done.stdout:
        return None
    if done.returncode != 0:
        sys.exit(f"settle.py: {kind} hand-over failed: {done.stdout}")
    words = done.stdout.split()
    figures = {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}
    # The watcher may still delete its copy: wait for the end of everything.
    time.sleep(0.2)
    problem = check(run_dir, args.targets)
    if problem:
        sys.exit(f"settle.py: {kind}: {problem}")
    if figures.get("code", 0) != 0:
        sys.exit(f"settle.py: {kind}: update_recover gave {int(figures['code'])}")
    shutil.rmtree(run_dir, ignore_errors=True)
    return figures


REQUEST = re.compile(r"^([0-9a-f]{4,}): ([a-z_]+)\((.*)$")
MARK = re.compile(r'name=L"mark-([a-z]+)-([a-z]+)"')


def read_requests(path):
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            m = REQUEST.match(line)
            if m and not m.group(3).startswith(") = "):  # a reply otherwise
                yield m.group(1), m.group(2), m.group(3)


def logging_server(args):
    env = dict(os.environ)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    subprocess.run(["wineserver", "-k"], **quiet)
    subprocess.run(["wineserver", "-w"], **quiet)
    log_path = os.path.join(args.work, "requests.log")
    log = open(log_path, "wb")
    server = subprocess.Popen(["wineserver", "-f", "-d2", "-p"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=log, env=env)
    time.sleep(0.5)
    subprocess.run([WINE, "cmd", "/c", "exit"], **quiet)  # the services start here
    time.sleep(2)

    def stop():
        subprocess.run(["wineserver", "-k"], **quiet)
        server.wait(timeout=60)
        log.close()
        subprocess.run(["wineserver", "-p"], **quiet)  # a persistent server again, without a log
        return log_path
    return stop


def hand_over_requests(args, template, run_dir, kinds):
    """{kind: requests of every process from the call to the new version's first line}."""
    stop = logging_server(args)
    for kind in kinds:
        hand_over(args, template, run_dir, kind, mark=True)
    log_path = stop()
    counts = {}
    kind = None
    caller = None
    calling = False
    for thread, request, rest in read_requests(log_path):
        mark = MARK.search(rest)
        if mark and request == "create_event":
            who, moment = mark.groups()
            if moment == "begin":
                kind, caller, calling = who, thread, True
                counts[kind] = 0
            elif moment == "called":
                calling = False
            elif who == "app" and moment == "first":
                kind = None
            continue
        # The benchmark's own waiting after the call is left out.
        if kind is not None and (calling or thread != caller):
            counts[kind] += 1
    os.remove(log_path)
    return counts


def stage_requests(args, work):
    stop = logging_server(args)
    done = run_wine(args, [WINE, os.path.join(args.bin, "stage_many.exe"),
                           windows_path(os.path.join(args.kit, "update_client.dll")), windows_path(work),
                           str(args.stage_files), "1", "--mark"])
    if done.returncode != 0:
        sys.exit(f"settle.py: the marked staging failed: {done.stdout}")
    log_path = stop()
    counts = {}
    current = None
    for _, request, rest in read_requests(log_path):
        mark = MARK.search(rest)
        if mark and request == "create_event":
            who, moment = mark.groups()
            current = who if moment == "begin" else None
            counts.setdefault(who, 0)
            continue
        if current:
            counts[current] += 1
    os.remove(log_path)
    shutil.rmtree(work, ignore_errors=True)
    return counts


def med(values):
    return statistics.median(values) if values else float("nan")


def span(values):
    return f"{min(values):.2f}-{max(values):.2f}" if values else "-"


def load():
    try:
        return os.getloadavg()[0]
    except OSError:
        return float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--update", required=True)
    parser.add_argument("--kit", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--shapes", default="app,medium")
    parser.add_argument("--stage-files", type=int, default=2000)
    parser.add_argument("--stage-rounds", type=int, default=5)
    parser.add_argument("--results", default="-")
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    loads = [load()]
    rows = {}
    requests = {}
    prepare_built = True
    for shape in args.shapes.split(","):
        template = os.path.join(args.work, f"template-{shape}")
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "gen_tree.py"), shape, template,
                        "--mirn", os.path.join(args.bin, "recovering.exe"), "--copy", args.update,
                        "--copy", os.path.join(args.kit, "update-stage.exe"),
                        "--copy", os.path.join(args.kit, "update_client.dll")], check=True, stderr=subprocess.DEVNULL)
        with open(template + ".targets", encoding="utf-8") as f:
            args.targets = [line.rstrip("\n") for line in f if line.strip()]
        run_dir = os.path.join(args.work, f"run-{shape}")
        kinds = list(KINDS)
        if hand_over(args, template, run_dir, "prepared") is None:
            kinds.remove("prepared")
            prepare_built = False
        got = {kind: [] for kind in kinds}
        for n in range(args.rounds + 1):
            order = kinds[n % len(kinds):] + kinds[:n % len(kinds)]
            for kind in order:
                figures = hand_over(args, template, run_dir, kind)
                if n > 0:
                    got[kind].append(figures)
            loads.append(load())
            print(f"settle.py: {shape} round {n} done", file=sys.stderr)
        rows[shape] = got
        requests[shape] = hand_over_requests(args, template, run_dir, kinds)
        shutil.rmtree(template, ignore_errors=True)
        os.remove(template + ".targets")

    stage_work = os.path.join(args.work, "stage")
    shutil.rmtree(stage_work, ignore_errors=True)
    staged = run_wine(args, [WINE, os.path.join(args.bin, "stage_many.exe"),
                             windows_path(os.path.join(args.kit, "update_client.dll")), windows_path(stage_work),
                             str(args.stage_files), str(args.stage_rounds)])
    if staged.returncode != 0:
        sys.exit(f"settle.py: the staging failed: {staged.stdout}")
    shutil.rmtree(stage_work, ignore_errors=True)
    stage_line = staged.stdout.strip().splitlines()[-1]
    stage_counts = stage_requests(args, stage_work)
    loads.append(load())
    print(section(args, rows, requests, prepare_built, stage_line, stage_counts, loads))
    return 0


def section(args, rows, requests, prepare_built, stage_line, stage_counts, loads):
    names = {"app": "2,000 files, 100 staged", "medium": "10,000 files, 500 staged"}
    out = [HEADING, ""]
    out.append(f"Date: {time.strftime('%Y-%m-%d %H:%M')}; {args.rounds} counted rounds (after one uncounted), the "
               f"kinds interleaved in rotating order; load average {min(loads):.1f} to {max(loads):.1f} "
               f"(median {statistics.median(loads):.1f}). {args.label}")
    out.append("")
    out.append("| tree | plain | watched | watched / plain | the call blocks its caller, plain / watched | "
               "watched: update_recover returns (its own time) | returns / plain | "
               "prepared: the call (the prepare) | prepared: first line | prepared / plain |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    for shape, got in rows.items():
        p, w = got["plain"], got["watched"]
        ratio = [b["first"] / a["first"] for a, b in zip(p, w)]
        back = [b["recover_end"] / a["first"] for a, b in zip(p, w)]
        cells = [names.get(shape, shape), f"{med([x['first'] for x in p]):.0f} ms",
                 f"{med([x['first'] for x in w]):.0f} ms", f"{med(ratio):.2f}x ({span(ratio)})",
                 f"{med([x['call'] for x in p]):.0f} / {med([x['call'] for x in w]):.0f} ms",
                 f"{med([x['recover_end'] for x in w]):.0f} ms "
                 f"({med([x['recover_end'] - x['recover_begin'] for x in w]):.0f} ms)",
                 f"{med(back):.2f}x ({span(back)})"]
        if "prepared" in got:
            r = got["prepared"]
            pr = [b["first"] / a["first"] for a, b in zip(p, r)]
            cells += [f"{med([x['call'] for x in r]):.1f} ms ({med([x['prepare'] for x in r]):.0f} ms)",
                      f"{med([x['first'] for x in r]):.0f} ms", f"{med(pr):.2f}x ({span(pr)})"]
        else:
            cells += ["no prepare in this build"] * 3
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    out.append("Times from the hand-over's call to the new version's first line (bench/recovering.cpp), and "
               "to the return of its update_recover (in parentheses: that call's own time); medians, and ratios "
               "as the median of the rounds' ratios with the smallest and largest.")
    out.append("")
    out.append("Wineserver requests of every process from the call to the new version's first line (one marked "
               "hand-over of each kind):")
    out.append("")
    out.append("| tree | plain | watched | prepared |")
    out.append("|---|---|---|---|")
    for shape, counts in requests.items():
        out.append(f"| {names.get(shape, shape)} | {counts.get('plain', '-')} | {counts.get('watched', '-')} | "
                   f"{counts.get('prepared', 'no prepare in this build')} |")
    out.append("")
    m = re.search(r"median kit ([\d.]+) copy ([\d.]+) ratio ([\d.]+) \(([\d.]+)-([\d.]+)\)", stage_line)
    if m:
        out.append(f"Staging {args.stage_files} files of 4 KiB through update_stage_file (no digest) against "
                   f"CopyFileW and a flush, {args.stage_rounds} interleaved rounds: the kit {float(m.group(1)):.0f} ms, "
                   f"the copy {float(m.group(2)):.0f} ms, {m.group(3)}x ({m.group(4)}-{m.group(5)}); requests per "
                   f"file {stage_counts.get('kit', 0) / args.stage_files:.1f} against "
                   f"{stage_counts.get('copy', 0) / args.stage_files:.1f}.")
    text = "\n".join(out) + "\n"
    if args.results != "-":
        with open(args.results, encoding="utf-8") as f:
            old = f.read()
        start = old.find(HEADING + "\n")
        if start >= 0:
            end = old.find("\n## ", start + len(HEADING))
            old = old[:start] + (old[end + 1:] if end >= 0 else "")
        with open(args.results, "w", encoding="utf-8") as f:
            f.write(old.rstrip("\n") + "\n\n" + text)
    return text


if __name__ == "__main__":
    sys.exit(main())
