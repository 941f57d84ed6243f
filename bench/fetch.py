#!/usr/bin/env python3
"""The fetch's benchmark: a release fetched from nginx on loopback against curl.

Makes a 1.0 and a 2.0 build folder (2,000 files, 200 MB in all, 100 of them
changed in 2.0; and a release of one 200 MB file, changed in 2.0), publishes
both with `update-stage.exe publish` into one feed, serves it with nginx
(Debian's, on 127.0.0.1 on a free port, a configuration of its own, ended
whatever happens), and times in interleaved rounds, in rotating order:

  cli    `update-stage.exe fetch INSTALL URL --key KEY` into a fresh install
         of 1.0 (a hard-linked copy: the fetch writes no target), wall time
         of the Wine process from the Linux side (persistent wineserver);
  dll    update_fetch of update_client.dll, the same (bench/fetch_call.cpp):
         the process's wall time and the call's own;
  curl   Debian's curl fetching the same files from the same server with the
         same parallelism (--parallel --parallel-max 4) into an empty folder,
         then each file flushed (`sync FILE...`, an fsync each), as the
         fetch's stages are flushed;
  plan   update_fetch into an install that holds 2.0 already (no record of
         it): the manifest, its signature and the hash of every installed
         file, nothing downloaded: what the fetch spends before its first
         download.

Then the 200 MB file through WinHTTP alone, and with the SHA-256 and the
write that a stage adds (bench/winhttp_get.cpp), in rotating order. Each run
is checked (the fetch's counts, curl's files, the probe's bytes). Writes (or
replaces) the section "## The fetch" of the results.

Usage: fetch.py --bin DIR --kit DIR --work DIR --rounds N --results FILE
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

FILES = 2000
CHANGED = 100
TOTAL = 200_000_000
BIG = 200_000_000
PARALLEL = 4  # client/fetch/fetch.h: FetchRequest::parallelism


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine():
    return os.environ.get("WINELOADER", "wine64")


def load():
    return os.getloadavg()[0]


def sizes(rng):
    raw = [rng.randint(20_000, 180_000) for _ in range(FILES)]
    scale = TOTAL / sum(raw)
    out = [max(1, int(s * scale)) for s in raw]
    out[0] += TOTAL - sum(out)
    return out


def make_trees(work, update_exe):
    """v1/ and v2/ (2,000 files), big1/ and big2/ (one file); the changed paths."""
    rng = random.Random(31)
    dirs = ["."] + [f"d{i:02}" for i in range(30)] + [f"d{i:02}/sub{j}" for i in range(30) for j in range(4)]
    v1, v2 = os.path.join(work, "v1"), os.path.join(work, "v2")
    for t in (v1, v2):
        shutil.rmtree(t, ignore_errors=True)
    paths = [f"{rng.choice(dirs)}/f{i:04}.{rng.choice(['dll', 'png', 'pak', 'dat', 'json'])}" for i in range(FILES)]
    changed = set(rng.sample(range(FILES), CHANGED))
    for i, (rel, size) in enumerate(zip(paths, sizes(rng))):
        old = rng.randbytes(size)
        for t in (v1, v2):
            os.makedirs(os.path.dirname(os.path.join(t, rel)), exist_ok=True)
        with open(os.path.join(v1, rel), "wb") as f:
            f.write(old)
        if i in changed:
            with open(os.path.join(v2, rel), "wb") as f:
                f.write(rng.randbytes(size))
        else:
            os.link(os.path.join(v1, rel), os.path.join(v2, rel))
    for t in (v1, v2):
        shutil.copy(update_exe, os.path.join(t, "update.exe"))
    for name, seed in (("big1", 1), ("big2", 2)):
        t = os.path.join(work, name)
        shutil.rmtree(t, ignore_errors=True)
        os.makedirs(t)
        with open(os.path.join(t, "big.bin"), "wb") as f:
            f.write(random.Random(seed).randbytes(BIG))
        shutil.copy(update_exe, os.path.join(t, "update.exe"))
    return [paths[i] for i in sorted(changed)]


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if p.returncode != 0:
        sys.exit(f"fetch.py: {cmd[:3]} failed ({p.returncode}): {p.stdout} {p.stderr}")
    return p.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx on 127.0.0.1:PORT serving ROOT, its own pid, logs and temp paths."""

    def __init__(self, root, dir):
        os.makedirs(dir, exist_ok=True)
        self.port = free_port()
        conf = os.path.join(dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(
                f"daemon off;\nmaster_process off;\nworker_processes 1;\npid {dir}/nginx.pid;\n"
                f"error_log {dir}/error.log;\nevents {{ worker_connections 256; }}\nhttp {{\n"
                f"  access_log {dir}/access.log;\n"
                f"  client_body_temp_path {dir}/body;\n  proxy_temp_path {dir}/proxy;\n"
                f"  fastcgi_temp_path {dir}/fastcgi;\n  uwsgi_temp_path {dir}/uwsgi;\n  scgi_temp_path {dir}/scgi;\n"
                "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
                f"  server {{\n    listen 127.0.0.1:{self.port};\n    root {root};\n  }}\n}}\n")
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", dir],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    self.stop()
                    sys.exit("fetch.py: nginx did not start: " + open(f"{dir}/error.log").read())
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def timed(cmd):
    start = time.perf_counter()
    out = run(cmd)
    return (time.perf_counter() - start) * 1000.0, out


def fresh(template, dest):
    shutil.rmtree(dest, ignore_errors=True)
    subprocess.run(["cp", "-al", template, dest], check=True)
    os.sync()


def fetch_cli(a, template, install, url, key, channel, expect):
    fresh(template, install)
    ms, out = timed([wine(), os.path.join(a.kit, "update-stage.exe"), "fetch", win(install), url, "--key", key,
                     "--channel", channel])
    m = re.search(r'"files_fetched":(\d+)', out)
    if not m or int(m.group(1)) != expect:
        sys.exit(f"fetch.py: the fetch fetched other than {expect} files: {out}")
    return ms


def fetch_dll(a, template, install, url, key, channel, expect):
    """The process's wall time and the call's own."""
    fresh(template, install)
    ms, out = timed([wine(), os.path.join(a.bin, "fetch_call.exe"), win(os.path.join(a.kit, "update_client.dll")),
                     win(install), url, key, channel])
    m = re.match(r"code 0 ms ([0-9.]+) fetched (\d+) bytes (\d+) kept (\d+)", out)
    if not m or int(m.group(2)) != expect:
        sys.exit(f"fetch.py: update_fetch fetched other than {expect} files: {out}")
    return ms, float(m.group(1))


def curl(a, dest, url, names):
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    config = dest + ".curl"
    with open(config, "w") as f:
        for n in names:
            f.write(f'url = "{url}files/{n}"\noutput = "{dest}/{n}"\n')
    os.sync()
    start = time.perf_counter()
    run(["curl", "--parallel", "--parallel-max", str(PARALLEL), "--fail", "-sS", "-K", config])
    got = time.perf_counter()
    run(["sync"] + [f"{dest}/{n}" for n in names])
    end = time.perf_counter()
    if sorted(os.listdir(dest)) != sorted(set(names)):
        sys.exit("fetch.py: curl's folder holds other files")
    return (end - start) * 1000.0, (end - got) * 1000.0


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--kit", required=True)
    p.add_argument("--update", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--results", required=True)
    a = p.parse_args()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    os.chdir(work)
    changed = make_trees(work, a.update)
    stage = os.path.join(a.kit, "update-stage.exe")
    feed = os.path.join(work, "feed")
    shutil.rmtree(feed, ignore_errors=True)
    for k in ("key.pem", "key.pub"):
        if os.path.exists(os.path.join(work, k)):
            os.remove(os.path.join(work, k))
    run([wine(), stage, "keygen", win(f"{work}/key.pem"), win(f"{work}/key.pub")])
    key = open(f"{work}/key.pub").read().strip()
    for tree, version, channel in (("v1", "1.0", "stable"), ("v2", "2.0", "stable"),
                                   ("big1", "1.0", "big"), ("big2", "2.0", "big")):
        # 1.0 first, then 2.0 over it, as a release build would.
        run([wine(), stage, "publish", win(f"{work}/{tree}"), win(feed), "--version", version, "--key",
             win(f"{work}/key.pem"), "--channel", channel])
    names = sorted({sha(f"{work}/v2/{c}") for c in changed})
    big_names = [sha(f"{work}/big2/big.bin")]
    changed_bytes = sum(os.path.getsize(f"{work}/v2/{c}") for c in changed)

    server = Nginx(feed, os.path.join(work, "nginx"))
    try:
        base = f"http://127.0.0.1:{server.port}/"
        install = os.path.join(work, "install")
        dest = os.path.join(work, "curl")
        # The one-file release is the feed's channel "big".
        variants = {
            "tree": {
                "cli": lambda: fetch_cli(a, f"{work}/v1", install, base, key, "stable", CHANGED),
                "dll": lambda: fetch_dll(a, f"{work}/v1", install, base, key, "stable", CHANGED),
                "plan": lambda: fetch_dll(a, f"{work}/v2", install, base, key, "stable", 0),
                "curl": lambda: curl(a, dest, base, names),
                "hash": lambda: hash_tree(f"{work}/v1"),
            },
            "big": {
                "cli": lambda: fetch_cli(a, f"{work}/big1", install, base, key, "big", 1),
                "dll": lambda: fetch_dll(a, f"{work}/big1", install, base, key, "big", 1),
                "plan": lambda: fetch_dll(a, f"{work}/big2", install, base, key, "big", 0),
                "curl": lambda: curl(a, dest, base, big_names),
                "hash": lambda: hash_tree(f"{work}/big1"),
            },
        }
        results = {shape: {v: [] for v in variants[shape]} for shape in variants}
        loads = [load()]
        for r in range(a.rounds + 1):
            for shape in ("tree", "big"):
                order = list(variants[shape])
                shift = r % len(order)
                order = order[shift:] + order[:shift]
                for v in order:
                    value = variants[shape][v]()
                    if r > 0:
                        results[shape][v].append(value)
                    time.sleep(0.3)
            loads.append(load())
            print(f"fetch.py: round {r} done, load {loads[-1]:.1f}", file=sys.stderr)
        probes = probe(a, server.port, big_names[0], os.path.join(work, "probe.bin"))
    finally:
        server.stop()
        shutil.rmtree(os.path.join(work, "install"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, "curl"), ignore_errors=True)
    meta = {
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "machine": machine(),
        "kit": kit_stamp(a.kit),
        "nginx": subprocess.run(["/usr/sbin/nginx", "-v"], capture_output=True, text=True).stderr.strip(),
        "curl": subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split(" (")[0],
    }
    with open(os.path.join(work, "fetch.json"), "w") as f:
        json.dump({"results": results, "loads": loads, "meta": meta, "probes": probes}, f)
    report(a, results, loads, changed_bytes, meta, probes)


def machine():
    cpu = "unknown CPU"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    wine_version = subprocess.run([wine(), "--version"], capture_output=True, text=True).stdout.strip()
    fs = subprocess.run(["df", "--output=fstype", "."], capture_output=True, text=True).stdout.split()[-1]
    return f"{os.cpu_count()} CPUs ({cpu}), {wine_version}, Linux {os.uname().release}, the work folder on {fs}"


def kit_stamp(kit):
    def short(name):
        return sha(os.path.join(kit, name))[:12]
    return f"update-stage.exe {short('update-stage.exe')}, update_client.dll {short('update_client.dll')}"


PROBES = (
    ("WinHTTP read, 64 KiB pieces", ["65536"]),
    ("WinHTTP read, 1 MiB pieces", ["1048576"]),
    ("read and SHA-256 (BCrypt), 64 KiB", ["65536", "hash"]),
    ("read, SHA-256, WriteFile and a flush, 64 KiB", ["65536", "hash", "write"]),
)


def probe(a, port, name, out, rounds=3):
    """The 200 MB file through WinHTTP alone, then with what the stage adds (bench/winhttp_get.cpp): the call's ms."""
    times = {label: [] for label, _ in PROBES}
    for r in range(rounds + 1):
        order = PROBES[r % len(PROBES):] + PROBES[:r % len(PROBES)]
        for label, extra in order:
            args = extra[:]
            if "write" in args:
                args += [win(out)]
            os.sync()
            got = run([wine(), os.path.join(a.bin, "winhttp_get.exe"), str(port), f"/files/{name}"] + args)
            m = re.match(r"bytes (\d+) reads (\d+) ms ([0-9.]+)", got)
            if not m or int(m.group(1)) != BIG:
                sys.exit(f"fetch.py: winhttp_get.exe read other than the file: {got}")
            if r > 0:
                times[label].append((float(m.group(3)), int(m.group(2))))
            if os.path.exists(out):
                os.remove(out)
            time.sleep(0.3)
    return times


def hash_tree(tree):
    """Linux's sha256sum over every file of an install: what deciding which files changed costs natively."""
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs)
    start = time.perf_counter()
    run(["sha256sum"] + files)
    return (time.perf_counter() - start) * 1000.0


def spread(values):
    return f"{statistics.median(values):.0f} ({min(values):.0f}-{max(values):.0f})"


def ratio(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


SECTION = "## The fetch"


def report(a, results, loads, changed_bytes, meta, probes):
    rows = []
    for shape, label in (("tree", f"2,000 files (200 MB), 100 changed ({changed_bytes / 1e6:.1f} MB)"),
                         ("big", "one file of 200 MB, changed")):
        r = results[shape]
        curl_ms = [c for c, _ in r["curl"]]
        cli_ratio = [x / c for x, c in zip(r["cli"], curl_ms)]
        dll_ratio = [w / c for (w, _), c in zip(r["dll"], curl_ms)]
        call_ratio = [x / c for (_, x), c in zip(r["dll"], curl_ms)]
        rows.append(f"| {label} | {spread(r['cli'])} | {spread([w for w, _ in r['dll']])} | "
                    f"{spread([x for _, x in r['dll']])} | {spread(curl_ms)} | {spread([s for _, s in r['curl']])} | "
                    f"{ratio(cli_ratio)} | {ratio(dll_ratio)} | {ratio(call_ratio)} | "
                    f"{spread([x for _, x in r['plan']])} | {spread(r['hash'])} |")
    text = f"""{SECTION}

Date: {meta['date']}; {len(results['tree']['cli'])} counted rounds (after one uncounted), the variants of each release interleaved in rotating order, each run on a fresh install; load average {min(loads):.1f} to {max(loads):.1f} (median {statistics.median(loads):.1f}).
Machine: {meta['machine']}.
Command: `BENCH_PARTS=fetch bash bench/run.sh` (bench/fetch.py, bench/fetch_call.cpp, bench/winhttp_get.cpp); update-stage.exe and update_client.dll of this build ({meta['kit']}).

A 1.0 and a 2.0 build folder published with `update-stage.exe publish` (1.0, then 2.0) into one feed, served by nginx ({meta['nginx']}) on 127.0.0.1 (a configuration of the benchmark's own, sendfile on, keep-alive). The fetch: `update-stage.exe fetch INSTALL URL --key KEY` into a fresh install of 1.0 (the wall time of the Wine process from the Linux side, a persistent wineserver), and `update_fetch` of update_client.dll (bench/fetch_call.cpp: the process's wall time, and the call's own). curl: {meta['curl']} fetching the same files from the same server, `--parallel --parallel-max {PARALLEL}` (the fetch's own parallelism, client/fetch/fetch.h), into an empty folder, then `sync FILE...` (an fsync of each file; the fetch flushes each stage). "Before the first download": update_fetch into an install that holds 2.0 already, the call's own time (the manifest, its signature, and the SHA-256 of every installed file; nothing downloaded). "sha256sum": Linux's sha256sum over the same install, for scale. Medians in ms, fastest and slowest run in parentheses; ratios are the median of the rounds' ratios.

| release | fetch command ms | update_fetch process ms | update_fetch call ms | curl + flush ms | of it the flush | command / curl | DLL process / curl | DLL call / curl | before the first download (call) ms | sha256sum of the install ms |
|---|---|---|---|---|---|---|---|---|---|---|
""" + "\n".join(rows) + "\n"
    text += ("\nThe 200 MB file through WinHTTP alone and with what a stage adds (bench/winhttp_get.cpp, one GET, "
             "the time inside the process; 3 interleaved rounds, medians):\n\n| run | ms | MB/s | reads |\n|---|---|---|---|\n")
    for label, values in probes.items():
        ms = statistics.median(v for v, _ in values)
        text += f"| {label} | {spread([v for v, _ in values])} | {BIG / 1e3 / ms:.0f} | {values[0][1]} |\n"
    old = open(a.results).read() if os.path.exists(a.results) else ""
    if SECTION + "\n" in old:
        head, rest = old.split(SECTION + "\n", 1)
        tail = rest[rest.index("\n## "):] if "\n## " in rest else ""
        # Notes written by hand right after the section stay with it.
        if tail.startswith("\n## Notes on the fetch"):
            after = tail[1:]
            tail = after[after.index("\n## "):] if "\n## " in after else ""
            text += "\n" + after[: len(after) - len(tail)].rstrip("\n") + "\n"
        new = head + text + tail
    else:
        new = old.rstrip("\n") + "\n\n" + text
    open(a.results, "w").write(new)
    print(text)


if __name__ == "__main__":
    main()
