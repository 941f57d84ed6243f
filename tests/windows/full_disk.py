#!/usr/bin/env python3
"""A watched update on a disk that is full, under Wine, on a small file system.

The install directory lies on a tmpfs of 16 MiB mounted for the test (as
root; without root, or where the mount fails, the test is skipped with the
reason, status 77) and always unmounted. Each case hands over
(update-stage.exe hand-over ... --watch) with the stand-in mirn.exe as the
application, while file_holder.exe holds every target so that the updater
waits at its first one; once the watcher's journal is on disk (the old
version kept, before any rename), the file system is filled to the last
byte; then the holder lets go, and the update runs and settles on the full
disk:

  settle    the updater installs everything: the watcher completes the
            update (its journal's rewrite, the new file placed, the dropped
            one deleted, the outcome), all in the room it took ahead;
  rollback  a second holder keeps one target open in a way that makes the
            updater's rename of it fail (101): the watcher puts back what
            was replaced and writes the outcome, on the full disk.

Each case must end with the whole new or the whole old version, the
application started exactly once (with --update-failed=101 after the
rollback), an outcome that says so (update-stage.exe outcome), and none of
the room taken ahead left.

usage: full_disk.py BUILD_DIR   (the windows build; WINEPREFIX as ctest sets it)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FILES = 12
SIZE = "16m"
TIMEOUT = 60.0
SKIPPED = 77


def windows(path):
    return "Z:" + str(path).replace("/", "\\")


def content(i, new):
    return (f"new {i} " if new else f"old {i} ") + ("n" if new else "o") * (200 + 10 * i) + "\n"


class Rig:
    def __init__(self, build):
        self.build = Path(build).resolve()
        self.work = self.build / "full-disk"
        self.disk = self.work / "disk"
        self.env = dict(os.environ)
        self.env.setdefault("WINEPREFIX", str(self.build.parent / "wineprefix"))
        self.env.setdefault("WINEDEBUG", "-all")
        self.env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        self.env.setdefault("LC_ALL", "C.UTF-8")
        self.holders = []

    def wine(self, args, extra=None):
        env = dict(self.env)
        env.update(extra or {})
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(["wine"] + args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                  timeout=TIMEOUT)
            out.seek(0)
            err.seek(0)
            return done.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace")

    def stage(self, *args):
        status, out, err = self.wine([str(self.build / "update-stage.exe")] + list(args))
        if status != 0:
            raise RuntimeError(f"update-stage.exe {' '.join(args)}: {status} {out}{err}")

    def holder(self, name, files, share):
        """file_holder.exe holding `files` with `share` until its go file."""
        control = self.work / name
        control.mkdir()
        (control / "list.txt").write_text("".join(windows(f) + "\n" for f in files))
        process = subprocess.Popen(["wine", str(self.build / "file_holder.exe"), windows(control / "list.txt"),
                                    str(share), "once", "0", "0", windows(control)], env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.holders.append((process, control))
        wait_for(lambda: (control / "ready").exists(), "file_holder.exe to be ready")
        return control

    def let_go(self):
        for process, control in self.holders:
            (control / "go").write_text("")
        for process, _ in self.holders:
            process.wait(timeout=TIMEOUT)
        self.holders = []

    def make_install(self, name):
        install = self.disk / name
        install.mkdir()
        for program in ("update.exe", "update-stage.exe", "mirn.exe"):
            shutil.copy(self.build / program, install / program)
        targets = []
        for i in range(FILES):
            target = install / "data" / f"file{i}.bin"
            target.parent.mkdir(exist_ok=True)
            target.write_text(content(i, False))
            (target.parent / f"_new_file{i}.bin").write_text(content(i, True))
            targets.append(target)
        (install / "dropped.txt").write_text("dropped by the new version\n")
        added = self.work / f"{name}-added.txt"
        added.write_text("added by the new version\n")
        self.stage("stage", windows(install), "data\\added.txt", windows(added), "--new")
        self.stage("stage-removal", windows(install), "dropped.txt")
        return install, targets

    def fill(self):
        """Fills the file system to its last byte."""
        subprocess.run(["dd", "if=/dev/zero", f"of={self.disk / 'filler'}", "bs=64k"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["dd", "if=/dev/zero", f"of={self.disk / 'filler-tail'}", "bs=512"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return shutil.disk_usage(self.disk).free

    def run_case(self, name, fails):
        install, targets = self.make_install(name)
        log = self.work / f"{name}.log"
        record = self.work / f"{name}.record"
        holders = [self.holder(f"{name}-hold", targets, 1)]
        if fails:
            # Held with every sharing, the file passes the updater's wait and
            # its rename fails (5).
            holders.append(self.holder(f"{name}-rename", [targets[FILES // 2]], 7))
        status, out, err = self.wine([str(self.build / "update-stage.exe"), "hand-over", windows(install), "mirn.exe",
                                      "--log", windows(log), "--watch"], {"STANDIN_RECORD": windows(record)})
        problems = []
        if status != 0:
            self.let_go()
            return [f"the hand-over failed with {status}: {out}{err}"]
        kit = install / "_update_kit"
        wait_for(lambda: (kit / "journal").exists(), "the watcher's journal")
        free = self.fill()
        if free > 4096:
            problems.append(f"the disk still has {free} bytes free")
        (holders[0] / "go").write_text("")
        ended = ("update done: ", "update rolled back: ", "update not finished")
        wait_for(lambda: any(line.startswith(ended) for line in lines(log)), "the update's end")
        wait_for(lambda: "mirn stand-in ran" in lines(log), "the application's start")
        time.sleep(2.0)  # a second start would come by now
        self.let_go()
        wait_for(lambda: not any(p.name.startswith("update-watch-") and is_running(p) for p in install.iterdir()),
                 "the watcher's end")
        starts = lines(log).count("mirn stand-in ran")
        if starts != 1:
            problems.append(f"the application started {starts} times")
        status, out, err = self.wine([str(self.build / "update-stage.exe"), "outcome", windows(install)])
        outcome = json.loads(out) if status == 0 and out.strip() else {}
        new = [t.read_text() == content(i, True) and not (t.parent / f"_new_file{i}.bin").exists()
               for i, t in enumerate(targets)]
        old = [t.read_text() == content(i, False) and (t.parent / f"_new_file{i}.bin").exists()
               for i, t in enumerate(targets)]
        added = (install / "data" / "added.txt").exists()
        dropped = (install / "dropped.txt").exists()
        if fails:
            if not (all(old) and not added and dropped):
                problems.append("not the whole old version")
            if outcome.get("result") != "rolled-back" or outcome.get("status") != 101:
                problems.append(f"the outcome: {out}{err}")
            if "--update-failed=101" not in record_text(record):
                problems.append("the application was not started with --update-failed=101")
        else:
            if not (all(new) and added and not dropped):
                problems.append("not the whole new version")
            if outcome.get("result") != "done":
                problems.append(f"the outcome: {out}{err}")
        left = sorted(p.name for p in kit.iterdir() if p.name.endswith((".reserve", ".tmp")) or p.name == "journal")
        left += [f"kept\\{p.name}" for p in (kit / "kept").iterdir()] if (kit / "kept").exists() else []
        if left:
            problems.append(f"left in the kit's folder: {left}")
        if problems:
            problems.append("the log:\n  " + "\n  ".join(lines(log)))
        for filler in ("filler", "filler-tail"):
            (self.disk / filler).unlink(missing_ok=True)
        return problems


def lines(path):
    try:
        return path.read_text(errors="replace").splitlines()
    except OSError:
        return []


def record_text(path):
    try:
        return path.read_bytes().decode("utf-16-le", errors="replace")
    except OSError:
        return ""


def is_running(path):
    """Whether a watcher's copy is still in use (it cannot be renamed then)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if path.name.encode() in f.read():
                    return True
        except OSError:
            continue
    return False


def wait_for(test, what):
    deadline = time.monotonic() + TIMEOUT
    while not test():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.05)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1])
        return 2
    rig = Rig(sys.argv[1])
    if os.geteuid() != 0:
        print("skipped: not root, so no small file system can be mounted for a full disk")
        return SKIPPED
    shutil.rmtree(rig.work, ignore_errors=True)
    rig.disk.mkdir(parents=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SIZE}", "tmpfs", str(rig.disk)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print(f"skipped: mount -t tmpfs failed: {mounted.stderr.strip()}")
        return SKIPPED
    failures = 0
    started = time.monotonic()
    try:
        for name, fails in (("settle", False), ("rollback", True)):
            try:
                problems = rig.run_case(name, fails)
            except (RuntimeError, subprocess.TimeoutExpired) as error:
                problems = [str(error)]
            finally:
                rig.let_go()
            print(f"{name}: {'ok' if not problems else 'FAILED'}")
            for problem in problems:
                print("  " + problem)
            failures += bool(problems)
    finally:
        if subprocess.run(["umount", str(rig.disk)], capture_output=True).returncode != 0:
            time.sleep(2.0)
            subprocess.run(["umount", "-l", str(rig.disk)], capture_output=True)
    print(f"full disk: {2 - failures} of 2 cases whole, {time.monotonic() - started:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
