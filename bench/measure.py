#!/usr/bin/env python3
"""Times the updater under Wine against the floor program and the batch file.

Called by bench/run.sh, which builds the programs and sets up the Wine
environment (WINEPREFIX with a persistent wineserver). Writes the results
as Markdown to --results and prints them.

Every timed run is a whole process run from the Linux side: the wall time
from starting `wine64 PROGRAM ARGS` to its exit, with the peak resident set
of that process (ru_maxrss from wait4). Each run gets a fresh tree, made
outside the timed region; the variants take turns run by run, in rotating
order, after a warm-up round that is not counted, so that drift of the
machine falls on all of them alike. After each run the tree is checked: no
staged file left and every target holding its new content.
"""

import argparse
import datetime
import hashlib
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_tree  # noqa: E402

WINE = os.environ.get("BENCH_WINE") or ("/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine")
TIME = "/usr/bin/time"
RUN_TIMEOUT_S = 300
# Pause after each run, outside the timed region, so that the main
# application that a run started has ended before the next run begins.
SETTLE_S = 0.5
# The 1-minute load average after every round: the machine is shared, and
# the results say how busy it was.
LOADS = []


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def timed_run(argv, cwd):
    """(seconds, peak RSS in KiB, exit status) of one whole process run.

    The peak comes from GNU time, which starts the program itself: a process
    forked straight from this script would count this script's own memory
    in its peak (Linux carries the peak across exec)."""
    rss_file = os.path.join(cwd, "..", ".peak-rss")
    start = time.perf_counter()
    process = subprocess.Popen([TIME, "-q", "-f", "%M", "-o", rss_file] + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A blocking wait, with the time limit kept by a timer: Popen.wait with a
    # timeout polls, at up to 50 ms intervals, which would round every run up
    # to the next poll.
    limit = threading.Timer(RUN_TIMEOUT_S, process.kill)
    limit.start()
    try:
        status = process.wait()
    finally:
        limit.cancel()
    elapsed = time.perf_counter() - start
    if elapsed >= RUN_TIMEOUT_S:
        sys.exit(f"measure: {argv[1] if len(argv) > 1 else argv[0]} ran longer than {RUN_TIMEOUT_S} s")
    with open(rss_file, encoding="utf-8") as f:
        rss_kib = int(f.read().split()[-1])
    os.remove(rss_file)
    return elapsed, rss_kib, status


def check_tree(root, targets):
    """None when every staged file has replaced its target, else what is wrong."""
    for directory, dirs, files in os.walk(root):
        left = [n for n in files + dirs if n.startswith(gen_tree.STAGING_PREFIX)]
        if left:
            return f"{len(left)} staged left in {os.path.relpath(directory, root)}, e.g. {left[0]}"
    for target in targets:
        with open(os.path.join(root, target), "rb") as f:
            if f.read(4) != b"NEW ":
                return f"old content in {target}"
    return None


class Samples:
    def __init__(self):
        self.seconds = []
        self.rss_kib = []

    def add(self, seconds, rss_kib):
        self.seconds.append(seconds)
        self.rss_kib.append(rss_kib)

    def median_ms(self):
        return statistics.median(self.seconds) * 1000

    def range_ms(self):
        return min(self.seconds) * 1000, max(self.seconds) * 1000


def round_ratios(numerator, denominator):
    """The ratio of two variants in each round: their runs were back to back,
    so a load that lasts seconds falls on both of them alike."""
    return [a / b for a, b in zip(numerator.seconds, denominator.seconds)]


def interleaved(variants, rounds, prepare, verify, label, statuses=None):
    """Runs each variant once per round in rotating order; round 0 is the warm-up.

    Each run must end with status 0, or with the one `statuses` names for its
    variant."""
    samples = {name: Samples() for name, _ in variants}
    for round_index in range(rounds + 1):
        shift = round_index % len(variants)
        for name, command in variants[shift:] + variants[:shift]:
            cwd = prepare(name)
            os.sync()  # the copy's metadata is written out now, not during the run
            seconds, rss, status = timed_run(command(cwd), cwd)
            time.sleep(SETTLE_S)
            if status != (statuses or {}).get(name, 0):
                sys.exit(f"measure: {label} {name}: exit status {status}")
            problem = verify(name, cwd)
            if problem:
                sys.exit(f"measure: {label} {name}: {problem}")
            if round_index > 0:
                samples[name].add(seconds, rss)
        LOADS.append(os.getloadavg()[0])
        print(f"  {label}: round {round_index}/{rounds} done (load {LOADS[-1]:.1f})", file=sys.stderr, flush=True)
    return samples


def bench_shape(shape, template, work, runs):
    with open(template + ".targets", encoding="utf-8") as f:
        targets = f.read().split()
    run_dir = os.path.join(work, f"run-{shape}")
    variants = [
        ("update", lambda d: [WINE, os.path.join(d, "update.exe"), "mirn.exe"]),
        ("floor", lambda d: [WINE, os.path.join(d, "floor.exe")]),
        ("batch", lambda d: [WINE, "cmd", "/c", windows_path(os.path.join(d, "update.bat"))]),
    ]

    def prepare(_):
        gen_tree.fresh_copy(template, run_dir)
        return run_dir

    def verify(_, cwd):
        return check_tree(cwd, targets)

    samples = interleaved(variants, runs, prepare, verify, shape)
    shutil.rmtree(run_dir)
    return samples


def bench_no_argument(bin_dir, update_exe, work, runs):
    install = os.path.join(work, "noarg")
    if os.path.lexists(install):
        shutil.rmtree(install)
    os.makedirs(install)
    shutil.copyfile(update_exe, os.path.join(install, "update.exe"))
    shutil.copyfile(os.path.join(bin_dir, "empty.exe"), os.path.join(install, "mirn.exe"))
    for name in ("empty.exe", "launch.exe"):
        shutil.copyfile(os.path.join(bin_dir, name), os.path.join(install, name))
    # The same start-up without the launch: no mirn.exe beside it, so the run
    # ends at the existence test, the point where it would start the child.
    os.makedirs(os.path.join(install, "bare"))
    shutil.copyfile(update_exe, os.path.join(install, "bare", "update.exe"))
    variants = [
        ("update", lambda d: [WINE, os.path.join(d, "update.exe")]),
        ("to_launch", lambda d: [WINE, os.path.join(d, "bare", "update.exe")]),
        ("empty", lambda d: [WINE, os.path.join(d, "empty.exe")]),
        ("launch", lambda d: [WINE, os.path.join(d, "launch.exe")]),
    ]
    samples = interleaved(variants, runs, lambda _: install, lambda *_: None, "no-argument", {"to_launch": 1})
    shutil.rmtree(install)
    return samples


def bench_latency(bin_dir, update_exe, work, trials):
    lat_dir = os.path.join(work, "latency")
    if os.path.lexists(lat_dir):
        shutil.rmtree(lat_dir)
    os.makedirs(lat_dir)
    out = subprocess.run([WINE, os.path.join(bin_dir, "latency.exe"), windows_path(update_exe),
                          windows_path(os.path.join(bin_dir, "empty.exe")), windows_path(lat_dir), str(trials)],
                         capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    if out.returncode != 0:
        sys.exit(f"measure: latency: status {out.returncode}: {out.stderr.strip()}")
    trials_ms = [float(m) for m in re.findall(r"^trial \d+ ([\d.]+)", out.stdout, re.M)]
    time.sleep(0.5)  # the last trial's main application may still be ending
    shutil.rmtree(lat_dir, ignore_errors=True)
    return trials_ms


def machine_line():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    wine = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
    return f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), {cpu}, {wine}, Linux {platform.release()}"


def verdict(met):
    return "met" if met else "**not met**"


def report(args, shapes, noarg, latencies, update_size):
    lines = [
        "# Updater benchmark results",
        "",
        f"Date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}  ",
        f"Machine: {machine_line()}  ",
        f"Load (1-minute load average of the whole machine, shared with other work): {args.load_before:.1f} "
        f"before the measurement, {min(LOADS):.1f} to {max(LOADS):.1f} across its rounds (median "
        f"{statistics.median(LOADS):.1f}), {os.getloadavg()[0]:.1f} after it  ",
        f"Command: `bash bench/run.sh`; update.exe: {args.update} (modified "
        f"{datetime.datetime.fromtimestamp(os.path.getmtime(args.update)).strftime('%Y-%m-%d %H:%M')}, "
        f"sha256 {hashlib.sha256(open(args.update, 'rb').read()).hexdigest()[:12]})",
        "",
        "Whole runs under Wine from the Linux side (wall time of `wine64 PROGRAM ARGS` with a persistent "
        "wineserver), each on a fresh hard-linked copy of the tree, variants interleaved run by run in "
        "rotating order after one uncounted warm-up round (each copy is synced to disk before its run, and "
        f"every run is followed by {SETTLE_S} s of rest). update.exe runs as `update.exe mirn.exe`, mirn.exe "
        "being the empty program (the updater does not wait for it). floor.exe lists, renames and starts mirn.exe as the updater does, nothing else. "
        "The batch file (bench/update.bat) runs under Wine's cmd.exe and starts mirn.exe at its end, "
        "as the updater does; it does not wait for a held target, and names holding \"%\" or \"^\" would "
        "break its `call`. Every run is checked: no staged file left, every target new.",
        "",
        "Trees (bench/gen_tree.py, seed 1): " + "; ".join(
            f"{shape}: {gen_tree.SHAPES[shape][1]} directories, {gen_tree.SHAPES[shape][0]} files and "
            f"{gen_tree.SHAPES[shape][2]} staged files beside their targets" for shape in shapes) + ".",
        "",
        "| tree | runs | update.exe ms | floor ms | batch ms | update/floor | batch/update |",
        "|---|---|---|---|---|---|---|",
    ]
    goals = []
    for shape, (runs, samples) in shapes.items():
        u, f, b = (samples[n].median_ms() for n in ("update", "floor", "batch"))
        spans = {n: "%.0f-%.0f" % samples[n].range_ms() for n in samples}
        to_floor = round_ratios(samples["update"], samples["floor"])
        to_batch = round_ratios(samples["batch"], samples["update"])
        uf, bu = statistics.median(to_floor), statistics.median(to_batch)
        lines.append(f"| {shape} | {runs} | {u:.1f} ({spans['update']}) | {f:.1f} ({spans['floor']}) | "
                     f"{b:.1f} ({spans['batch']}) | {uf:.2f} ({min(to_floor):.2f}-{max(to_floor):.2f}) | "
                     f"{bu:.2f} ({min(to_batch):.2f}-{max(to_batch):.2f}) |")
        goals.append((f"{shape}: update.exe within 1.15x floor", f"{uf:.2f}x", uf <= 1.15))
        goals.append((f"{shape}: faster than batch", f"batch/update {bu:.2f}", bu > 1))
    lines.append("")
    lines.append("Times: medians, with the fastest and slowest counted run in parentheses. Ratios: the median of "
                 "the ratios of each round (the two runs of a round are back to back), with the smallest and "
                 "largest in parentheses.")
    lines.append("")

    if noarg:
        nu, ne, nl, nt = (noarg[n].median_ms() for n in ("update", "empty", "launch", "to_launch"))
        to_empty = statistics.median(round_ratios(noarg["update"], noarg["empty"]))
        to_bare_launch = statistics.median(round_ratios(noarg["update"], noarg["launch"]))
        start_to_empty = statistics.median(round_ratios(noarg["to_launch"], noarg["empty"]))
        lines += [f"No-argument run (`update.exe` with mirn.exe present, which it starts) against the empty "
                  f"program, {len(noarg['update'].seconds)} interleaved rounds: update.exe {nu:.1f} ms, "
                  f"empty {ne:.1f} ms, ratio {to_empty:.2f}. For reference, a program that only starts "
                  f"mirn.exe with CreateProcessW (bench/launch.cpp): {nl:.1f} ms, "
                  f"so update.exe is {to_bare_launch:.2f}x a bare launch. "
                  f"Start-up up to the launch point (the same run with no mirn.exe beside it, ending at the "
                  f"existence test): {nt:.1f} ms, {start_to_empty:.2f}x the empty program; the rest is the cost "
                  f"of creating the child process under Wine. Ratios are medians of per-round ratios.", ""]
        goals.append(("no-argument run within 1.2x the empty program", f"{to_empty:.2f}x", to_empty <= 1.2))
        goals.append(("no-argument run up to the launch point within 1.2x the empty program",
                      f"{start_to_empty:.2f}x", start_to_empty <= 1.2))

    if latencies:
        med, worst = statistics.median(latencies), max(latencies)
        lines += [f"Release-to-rename latency (bench/latency.cpp, {len(latencies)} trials; poll period 100 ms): "
                  f"median {med:.1f} ms, max {worst:.1f} ms, min {min(latencies):.1f} ms.", ""]
        goals.append(("latency median <= 110 ms", f"{med:.1f} ms", med <= 110))
        goals.append(("latency max <= 160 ms", f"{worst:.1f} ms", worst <= 160))

    lines += [f"File size of update.exe: {update_size} bytes ({update_size / 1024:.1f} KiB).", ""]
    goals.append(("update.exe <= 128 KiB", f"{update_size / 1024:.1f} KiB", update_size <= 128 * 1024))

    if "large" in shapes and noarg:
        peak = statistics.median(shapes["large"][1]["update"].rss_kib)
        empty_peak = statistics.median(noarg["empty"].rss_kib)
        floor_peak = statistics.median(shapes["large"][1]["floor"].rss_kib)
        lines += [f"Peak memory (ru_maxrss of the Wine process, median): update.exe on the large tree "
                  f"{peak / 1024:.1f} MiB, the empty program {empty_peak / 1024:.1f} MiB, "
                  f"difference {(peak - empty_peak) / 1024:.2f} MiB (floor.exe on the large tree: "
                  f"{floor_peak / 1024:.1f} MiB).", ""]
        goals.append(("peak memory within 2 MiB of the empty program", f"+{(peak - empty_peak) / 1024:.2f} MiB",
                      peak - empty_peak <= 2048))

    lines += ["| goal | measured | |", "|---|---|---|"]
    lines += [f"| {name} | {value} | {verdict(met)} |" for name, value, met in goals]
    lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory with empty.exe, floor.exe, latency.exe")
    parser.add_argument("--update", required=True, help="update.exe to measure")
    parser.add_argument("--bat", required=True, help="the batch file")
    parser.add_argument("--work", required=True)
    parser.add_argument("--shapes", default="app,large")
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--large-runs", type=int, default=9)
    parser.add_argument("--noarg-runs", type=int, default=21)
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--results", required=True)
    args = parser.parse_args()
    args.load_before = os.getloadavg()[0]

    shapes = {}
    for shape in filter(None, args.shapes.split(",")):
        template = os.path.join(args.work, f"template-{shape}")
        started = time.perf_counter()
        gen_tree.generate(shape, template, seed=1)
        shutil.copyfile(os.path.join(args.bin, "empty.exe"), os.path.join(template, "mirn.exe"))
        for path, name in ((args.update, "update.exe"), (os.path.join(args.bin, "floor.exe"), "floor.exe"),
                           (args.bat, "update.bat")):
            shutil.copyfile(path, os.path.join(template, name))
        print(f"measure: {shape} tree made in {time.perf_counter() - started:.1f} s", file=sys.stderr)
        runs = args.large_runs if shape == "large" else args.runs
        shapes[shape] = (runs, bench_shape(shape, template, args.work, runs))
        shutil.rmtree(template)
    noarg = bench_no_argument(args.bin, args.update, args.work, args.noarg_runs) if args.noarg_runs else None
    latencies = bench_latency(args.bin, args.update, args.work, args.trials) if args.trials else None
    text = report(args, shapes, noarg, latencies, os.path.getsize(args.update))
    with open(args.results, "w", encoding="utf-8") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
