#!/usr/bin/env python3
"""The kill campaign: a watched update of 300 staged files, killed at many moments.

The real update.exe and update-stage.exe run under Wine with the stand-in
mirn.exe as the application, in a Wine prefix of their own (BUILD_DIR/
wineprefix-kills, made on first use), so that killing everything at once
(wineserver -k) touches nothing else. Each case hands over (update-stage.exe hand-over ...
--watch) in a fresh install directory, watches the run from the Linux side
(the log's lines, the kept files, the journal) and, at the moment the case
names, kills:

  updater     update.exe (SIGKILL: under Wine it then reports 0, the status
              of a success), the watcher going on;
  watcher     the watcher's copy of update-stage.exe (SIGKILL), the updater
              going on;
  everything  the whole Wine server (wineserver -k), every process at once.

Then, once whatever goes on has ended and the application with it, the
application's next start is played: update-stage.exe recover (the kit's
update_recover), which exits at once when it has started a watcher; that
watcher is waited for. Each case must end whole: every target new with no
staged file left, or every target old with its staged file new; nothing else
left in the install directory but the programs, the watchers' copies and
the kit folder's lock and outcome; and the application running once after
the kill (--update-failed=995 after a rollback).

The new version also adds files (recorded in the kit's folder) and drops
some; the campaign's later rows (MOMENTS) kill during the keep step and the
settle after a success, and fill the disk there instead of killing: the
install directory is then a small tmpfs of its own (mounted as root; those
cases are skipped, with the reason, where the mount fails), filled to the
last byte at the moment. While it is full the update must leave the old or
the new version whole, an outcome that says which, and the application
started once; then the space comes back and the recovery runs as above.

A prepared update (PREPARED_MOMENTS) starts with update-stage.exe prepare,
run by a stand-in of the application that it follows (kit_stager.exe
--prepare-by-command, driven by files): the old version kept, the updater
suspended. The campaign kills, before the hand-over,

  preparer    the stand-in (SIGKILL), while the prepare keeps or once it
              has returned: the watcher must undo the update within a
              second, with nothing changed, the updater ended, the outcome
              not-started and the application not started again;

the watcher, the suspended updater or everything, the stand-in then
handing over or ending as the case says; and the updater, the watcher or
everything right after the hand-over let the update go. Each ends whole,
as above.

At the end a table counts per kind and step the tries, the mixed trees,
the outcomes present and truthful and the application's starts.

Moments are found by watching progress, not by sleeping: a held file (held
by file_holder.exe) stops the updater at a chosen target, or makes its
rename fail there, which starts a rollback.

usage: kill_campaign.py BUILD_DIR   (the windows build: update.exe ...)
Prints one line per case, the counts and the table; exits 1 when a case did
not end whole.
"""

import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FILES = 300
PER_DIRECTORY = 50
ADDED = 5  # files new in this version, staged into the kit's folder
DROPPED = 5  # files of the old version that the new one drops
DISK_SIZE = "16m"  # the tmpfs of a full-disk case
FILLER = "disk-filler.bin"  # the file that fills it
MOMENT_TIMEOUT = 60.0
RUN_TIMEOUT = 120.0
STUCK_TIMEOUT = 20.0
HAND_OVER_RETRIES = 2
START_ATTEMPTS = 3
UNDONE_BOUND = 10.0  # seconds: a prepared update left by its preparer is undone within one; generous under load


def windows(path):
    return "Z:" + str(path).replace("/", "\\")


def content(i, new):
    return f"new {i} " + "n" * (90 + i % 53) + "\n" if new else f"old {i} " + "o" * (40 + i % 37) + "\n"


def target_of(i):
    return f"d{i // PER_DIRECTORY}/file{i}.bin"


def staged_of(i):
    return f"d{i // PER_DIRECTORY}/_new_file{i}.bin"


def added_of(k):
    return f"d{k}/added{k}.bin"


def dropped_of(k):
    return f"d{k}/dropped{k}.bin"


def added_content(k):
    return f"added {k}\n"


def dropped_content(k):
    return f"dropped {k}\n"


class Wine:
    """The campaign's own prefix and server, and its processes."""

    def __init__(self, build):
        self.build = build
        self.prefix = build / "wineprefix-kills"
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=str(self.prefix), UPDATE_WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.start_failures = []

    def start(self):
        """Starts the prefix's persistent server. A start of a program that
        a kill of the server caught before it reached the server may bring
        up a server of its own in between, and then this one cannot start:
        such leftovers are ended and the start is tried again."""
        for _ in range(START_ATTEMPTS):
            done = subprocess.run(["bash", str(ROOT / "scripts" / "wine-env.sh"), "start"], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode == 0:
                return
            self.start_failures.append(done.stderr.decode(errors="replace").strip() or f"status {done.returncode}")
            self.end_all()
        raise RuntimeError(f"the Wine server would not start: {self.start_failures[-1]}")

    def stop(self):
        """Kills the server and with it every process of the prefix, a start
        that the kill caught before it reached the server too: such a start
        outlives the server otherwise."""
        subprocess.run(["bash", str(ROOT / "scripts" / "wine-env.sh"), "stop"], env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.end_all()

    def end_all(self):
        """SIGKILLs every process of the prefix and waits for them to go."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while True:
            ids = [pid for pid in self.processes(lambda name: True) if pid != os.getpid()]
            if not ids or time.monotonic() > deadline:
                return
            for pid in ids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.02)

    def run(self, args, extra_env=None):
        """Runs a program to its end. Its output goes to files, not pipes: the
        console that Wine makes for the processes it starts without a window
        would keep a pipe open as long as they run."""
        env = dict(self.env)
        env.update(extra_env or {})
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(["wine"] + args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                  timeout=RUN_TIMEOUT)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read().decode(errors="replace"),
                                               err.read().decode(errors="replace"))

    def popen(self, args, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        return subprocess.Popen(["wine"] + args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def processes(self, name_test, directory=None):
        """The Linux ids of this prefix's processes whose program passes `name_test`."""
        found = []
        marker = ("WINEPREFIX=" + str(self.prefix)).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    program = f.read().split(b"\0")[0].decode(errors="replace").strip()
            except OSError:
                continue
            # A process that never reached its entry point still shows its
            # whole command line as one argument.
            at = program.lower().find(".exe")
            program = program[:at + 4] if at >= 0 else program
            name = program.replace("/", "\\").rsplit("\\", 1)[-1].lower()
            if name_test(name) and (directory is None or windows(directory).lower() in program.lower()):
                found.append(int(entry))
        return found

    def stuck(self, pid):
        """Whether a process shows the one-argument command line of a start
        that never reached its entry point (its arguments not split)."""
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                parts = [p for p in f.read().split(b"\0") if p.strip()]
        except OSError:
            return False
        return len(parts) == 1 and b".exe " in parts[0].lower()

    def wait_gone(self, name_test, directory, timeout=RUN_TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.processes(name_test, directory):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True


def is_updater(name):
    return name == "update.exe"


def is_watcher(name):
    return name.startswith("update-watch-")


def is_application(name):
    return name == "mirn.exe"


def is_preparer(name):
    """The application that prepares (kit_stager.exe --prepare-by-command)
    and the commands it runs."""
    return name in ("kit_stager.exe", "update-stage.exe")


class Case:
    """One moment: which process dies (or that the disk fills), when, and
    what holds a file."""

    def __init__(self, kind, moment, trigger, hold=None, share=1, phase="", prepared=False, then=None, outcome=None):
        self.kind = kind          # "updater", "watcher", "everything", "preparer" or "disk" (the disk fills,
                                  # nothing dies)
        self.moment = moment      # words for the report
        self.trigger = trigger    # Progress -> bool: the moment has come
        self.hold = hold          # position in the updater's order of a target held by file_holder.exe
        self.share = share        # its share mode: 1 stops the updater there, 3 fails its rename
        self.phase = phase        # the step of the update it falls in: a row of the closing table
        self.prepared = prepared  # prepared by the application first, "go" or the kill then lets it go
        self.then = then          # what the preparer does after the kill: "go" hands over, "end" ends it
        self.outcome = outcome    # the one result the outcome must give ("not-started"), when it is one


class Progress:
    """What the Linux side sees of a run."""

    def __init__(self, install, log, control=None):
        self.install = install
        self.log = log
        self.control = control  # the preparer's folder of a prepared case
        self.text = ""

    def look(self):
        try:
            self.text = self.log.read_text(errors="replace")
        except OSError:
            self.text = ""
        return self

    def replacing(self):
        return self.text.count("Replacing ")

    def put_back(self):
        return self.text.count("put back ")

    def has(self, line):
        return line in self.text

    def kept(self):
        try:
            return len(os.listdir(self.install / "_update_kit" / "kept"))
        except OSError:
            return 0

    def journal(self):
        return (self.install / "_update_kit" / "journal").exists()

    def added_placed(self):
        return all((self.install / added_of(k)).exists() for k in range(ADDED))

    def settling(self):
        """Past the updater's last rename, its success seen by the watcher."""
        return self.has("updater exit status: 0\n")

    def prepared(self):
        """The prepare's exit status once it has returned, else None."""
        return self.status("prepared")

    def handed_over(self):
        return self.status("handed-over")

    def status(self, name):
        try:
            return int((self.control / name).read_text())
        except (OSError, TypeError, ValueError):
            return None

    def last_replacing(self):
        at = self.text.rfind("Replacing ")
        return self.text[at:].split("\n", 1)[0] if at >= 0 else ""


# The steps of an update that the closing table counts its cases by.
KEEP = "the keep step"
REPLACING = "the updater's renames"
WAITING = "a wait for a held file"
SETTLE = "the settle (after the updater's last rename)"
ROLLBACK = "the rollback"
PREPARED = "the prepared update (before the hand-over)"
LET_GO = "the let-go (right after the hand-over)"

# Moments of the keep step (the old version kept while the updater is held
# at its first target; before the journal exists), of the settle after a
# success (the new files placed, the kept ones deleted), and a full disk
# at each (the install directory on a small tmpfs filled to the last byte
# at the moment, nothing killed): (kind, step, moment, trigger[, the other
# arguments of its Case]).
MOMENTS = [
    ("updater", KEEP, "keeping: 1 kept file", lambda s: s.kept() >= 1 and not s.journal()),
    ("updater", KEEP, "keeping: 150 kept files", lambda s: s.kept() >= 150 and not s.journal()),
    ("everything", KEEP, "keeping: 1 kept file", lambda s: s.kept() >= 1 and not s.journal()),
    ("everything", KEEP, "keeping: 300 kept files, no journal yet", lambda s: s.kept() >= 300 and not s.journal()),
    ("watcher", SETTLE, "settling: the added files placed", lambda s: s.settling() and s.added_placed()),
    ("watcher", SETTLE, "settling: 150 kept files left", lambda s: s.settling() and s.kept() <= 150),
    ("watcher", SETTLE, "settling: the kept files deleted", lambda s: s.settling() and s.kept() == 0),
    ("everything", SETTLE, "settling: the added files placed", lambda s: s.settling() and s.added_placed()),
    ("everything", SETTLE, "settling: 150 kept files left", lambda s: s.settling() and s.kept() <= 150),
    ("disk", KEEP, "full at 1 kept file", lambda s: s.kept() >= 1 and not s.journal()),
    ("disk", KEEP, "full at 150 kept files", lambda s: s.kept() >= 150 and not s.journal()),
    ("disk", KEEP, "full once the journal is written", lambda s: s.journal() and s.replacing() == 1, {"hold": 0}),
    ("disk", SETTLE, "full at the updater's exit status 0", lambda s: s.settling()),
    ("disk", SETTLE, "full once the added files are placed", lambda s: s.settling() and s.added_placed()),
    ("disk", SETTLE, "full at 150 kept files left", lambda s: s.settling() and s.kept() <= 150),
]

# Moments of a prepared update (update-stage.exe prepare, run by a stand-in
# of the application that it follows): the old version kept, the updater
# suspended, until the application hands over ("go") or ends ("end"). A
# preparer that ends without handing over leaves nothing changed, no
# updater running, the outcome not-started and the application not
# started again; every other kill ends as the campaign's others do.
# (kind, step, moment, trigger, what the preparer then does, the outcome
# required).
PREPARED_MOMENTS = [
    ("preparer", PREPARED, "while the prepare keeps: 100 kept files", lambda s: s.kept() >= 100 and not s.journal(),
     None, "not-started"),
    ("preparer", PREPARED, "prepared", lambda s: s.prepared() == 0, None, "not-started"),
    ("watcher", PREPARED, "while the prepare keeps: 100 kept files", lambda s: s.kept() >= 100 and not s.journal(),
     "end", None),
    ("watcher", PREPARED, "prepared, then the hand-over", lambda s: s.prepared() == 0, "go", None),
    ("watcher", PREPARED, "prepared, then the preparer ends", lambda s: s.prepared() == 0, "end", None),
    ("updater", PREPARED, "prepared (suspended), then the hand-over", lambda s: s.prepared() == 0, "go", None),
    ("updater", PREPARED, "prepared (suspended), then the preparer ends", lambda s: s.prepared() == 0, "end",
     "not-started"),
    ("everything", PREPARED, "prepared", lambda s: s.prepared() == 0, None, None),
    ("updater", LET_GO, "right after the let-go", lambda s: s.handed_over() == 0, None, None),
    ("watcher", LET_GO, "right after the let-go", lambda s: s.handed_over() == 0, None, None),
    ("everything", LET_GO, "right after the let-go", lambda s: s.handed_over() == 0, None, None),
]


class Campaign:
    def __init__(self, build):
        self.build = Path(build).resolve()
        self.wine = Wine(self.build)
        self.work = self.build / "kill-campaign"
        self.template = self.work / "template"
        self.order = []  # file numbers in the updater's order
        self.failures = []
        self.counts = collections.Counter()
        self.missed = collections.Counter()
        self.unstarted = []  # updater kills after which nothing started the application
        self.stuck = []  # application starts stuck under Wine, their starter killed
        self.holder_retries = 0  # file_holder.exe starts that hung under Wine and were made again
        self.retried = 0  # hand-overs asked again after Wine failed to start a process
        self.silent_recoveries = []  # recoveries that ended without a word, and their status
        self.seen = {}  # what the case that runs has shown, for the closing table
        self.mounted = []  # the full-disk cases' file systems still mounted
        self.results = []  # per case: (case, how it ended, its problems, what it showed)
        self.skipped = []  # full-disk cases that could not run, and why

    # -- set-up -------------------------------------------------------------

    def make_template(self):
        # A full-disk case's file system that a campaign cut short left.
        with open("/proc/mounts") as mounts:
            for line in mounts:
                point = line.split()[1]
                if point.startswith(str(self.work) + "/"):
                    subprocess.run(["umount", "-l", point], stdin=subprocess.DEVNULL, capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)
        self.template.mkdir(parents=True)
        for name in ("update.exe", "update-stage.exe", "mirn.exe"):
            shutil.copy(self.build / name, self.template / name)
        for i in range(FILES):
            (self.template / target_of(i)).parent.mkdir(exist_ok=True)
            (self.template / target_of(i)).write_text(content(i, False))
            (self.template / staged_of(i)).write_text(content(i, True))
        for k in range(DROPPED):
            (self.template / dropped_of(k)).write_text(dropped_content(k))

    def stage_changes(self):
        """The new version's added and dropped files, recorded in the
        template's kit folder by the kit's own command (its records name
        the targets alone, so every copy of the template holds them)."""
        sources = self.work / "sources"
        sources.mkdir()
        stage = str(self.build / "update-stage.exe")
        for k in range(ADDED):
            (sources / f"added{k}.bin").write_text(added_content(k))
            done = self.wine.run([stage, "stage", windows(self.template), added_of(k).replace("/", "\\"),
                                  windows(sources / f"added{k}.bin"), "--new"])
            if done.returncode != 0:
                raise RuntimeError(f"staging {added_of(k)} failed: {done.stderr.strip()}")
        for k in range(DROPPED):
            done = self.wine.run([stage, "stage-removal", windows(self.template), dropped_of(k).replace("/", "\\")])
            if done.returncode != 0:
                raise RuntimeError(f"recording the removal of {dropped_of(k)} failed: {done.stderr.strip()}")

    def fresh(self, name, disk=False):
        """A copy of the template; with `disk`, on a small file system of
        its own (a tmpfs mounted at the install directory), or None when
        none can be mounted here (with the reason)."""
        install = self.work / name
        if disk:
            install.mkdir()
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE}", "tmpfs", str(install)],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if mounted.returncode != 0:
                install.rmdir()
                reason = (mounted.stderr.strip() or f"mount exited with {mounted.returncode}").splitlines()[0]
                return None, reason, None
            self.mounted.append(install)
        shutil.copytree(self.template, install, symlinks=True, dirs_exist_ok=disk)
        return install, self.work / (name + ".log"), self.work / (name + ".record")

    def unmount(self, install):
        """Unmounts a full-disk case's file system (lazily when something
        of Wine's still looks at it) and removes its mount point."""
        if install not in self.mounted:
            return
        done = subprocess.run(["umount", str(install)], stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode != 0:
            subprocess.run(["umount", "-l", str(install)], stdin=subprocess.DEVNULL, capture_output=True)
        self.mounted.remove(install)
        try:
            install.rmdir()
        except OSError:
            pass

    @staticmethod
    def fill(install):
        """Fills the install directory's file system: a file that grows until
        not one more byte fits."""
        with open(install / FILLER, "wb", buffering=0) as f:
            for size in (1 << 20, 1 << 12, 1):
                block = b"x" * size
                while True:
                    try:
                        f.write(block)
                    except OSError:
                        break

    def hand_over(self, install, log, record):
        return self.wine.run([str(self.build / "update-stage.exe"), "hand-over", windows(install), "mirn.exe", "--log",
                              windows(log), "--watch"], {"STANDIN_RECORD": windows(record)})

    def start_preparer(self, install, log, record):
        """The application that prepares its update through the command,
        which follows it; the folder by which it is driven and reports."""
        control = self.work / (install.name + ".prepare")
        control.mkdir()
        self.wine.popen([str(self.build / "kit_stager.exe"), "--prepare-by-command", windows(control),
                         windows(self.build / "update-stage.exe"), windows(install), windows(log)],
                        {"STANDIN_RECORD": windows(record)})
        return control

    def holder(self, install, position, share):
        target = install / target_of(self.order[position])
        # Under Wine a start right after a case's kills may hang before the
        # program's entry point (a start that another kill caught is still
        # being torn down): such a holder is ended and started again.
        for attempt in range(3):
            control = self.work / (install.name + f".holder{attempt}")
            control.mkdir()
            (control / "list.txt").write_text(windows(target) + "\n")
            process = self.wine.popen([str(self.build / "file_holder.exe"), windows(control / "list.txt"),
                                       str(share), "once", "0", "0", windows(control)])
            deadline = time.monotonic() + MOMENT_TIMEOUT / 3
            while not (control / "ready").exists() and time.monotonic() < deadline:
                time.sleep(0.01)
            if (control / "ready").exists():
                if attempt > 0:
                    self.holder_retries += 1
                return process, control, windows(install / staged_of(self.order[position]))
            process.kill()
            process.wait()
            for pid in self.wine.processes(lambda name: name == "file_holder.exe"):
                os.kill(pid, signal.SIGKILL)
        raise RuntimeError("file_holder.exe never got ready, in 3 starts")

    def calibrate(self):
        """A whole run without a kill: the updater's order and its time."""
        install, log, record = self.fresh("calibration")
        started = time.monotonic()
        result = self.hand_over(install, log, record)
        if result.returncode != 0:
            raise RuntimeError("the calibration hand-over failed: " + result.stderr)
        progress = Progress(install, log)
        deadline = time.monotonic() + RUN_TIMEOUT
        while not progress.look().has("update done: "):
            if time.monotonic() > deadline:
                raise RuntimeError("the calibration run did not end:\n" + progress.text)
            time.sleep(0.02)
        elapsed = time.monotonic() - started
        self.wine.wait_gone(is_watcher, install)
        self.wine.wait_gone(is_application, install)
        for line in progress.text.splitlines():
            if line.startswith("Replacing "):
                name = line.rsplit("\\", 1)[-1]
                self.order.append(int(name[len("file"):-len(".bin")]))
        if sorted(self.order) != list(range(FILES)):
            raise RuntimeError(f"the calibration run replaced {len(self.order)} files")
        problems = self.check(install, log, 0, "new", 0)
        if problems:
            raise RuntimeError("the calibration run did not end new: " + "; ".join(problems))
        shutil.rmtree(install)
        return elapsed

    # -- one case -----------------------------------------------------------

    def kill(self, case, install):
        if case.kind == "disk":
            self.fill(install)
            return True
        if case.kind == "everything":
            self.wine.stop()
            return True
        if case.kind == "preparer":
            ids = self.wine.processes(lambda name: name == "kit_stager.exe")
        else:
            ids = self.wine.processes(is_updater if case.kind == "updater" else is_watcher, install)
        for pid in ids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return bool(ids)

    def run_case(self, number, case):
        """Runs one case: its problems, what the log showed at the moment,
        how it ended; None for a full-disk case that cannot run here (the
        reason for the second)."""
        name = f"case{number:02d}"
        self.seen = {}
        install, log, record = self.fresh(name, disk=case.kind == "disk")
        if install is None:
            return None, log, None
        try:
            problems, landed, ended = self.run_case_in(case, install, log, record)
            if install in self.mounted and problems:
                shutil.copytree(install, self.work / (name + "-full-disk"), symlinks=True)
            return problems, landed, ended
        finally:
            self.unmount(install)

    def run_case_in(self, case, install, log, record):
        holder = None
        if case.hold is not None:
            holder = self.holder(install, case.hold, case.share)
        control = None
        if case.prepared:
            control = self.start_preparer(install, log, record)
        else:
            result = self.hand_over(install, log, record)
            # Under load Wine's CreateProcessW now and then fails to bring up
            # the new process (ERROR_INTERNAL_ERROR, 1359); the refused
            # hand-over has changed nothing, so it is simply asked again.
            for _ in range(HAND_OVER_RETRIES):
                if result.returncode == 0 or "(os error 1359)" not in result.stderr:
                    break
                self.retried += 1
                time.sleep(1)
                result = self.hand_over(install, log, record)
            if result.returncode != 0:
                return [f"the hand-over failed: {result.stderr.strip()}"], "not started", None
        progress = Progress(install, log, control)
        deadline = time.monotonic() + MOMENT_TIMEOUT
        reached = False
        let_go = case.phase == LET_GO
        while time.monotonic() < deadline:
            if let_go and progress.prepared() == 0:
                (control / "go").write_text("")
                let_go = False
            if case.trigger(progress.look()):
                reached = True
                break
            if "update done: " in progress.text or "update rolled back: " in progress.text:
                break
            if case.prepared and progress.prepared() not in (None, 0):
                break
            # A moment of the prepare's keep is gone once it has returned;
            # one of the hand-over, once that has failed.
            if case.phase == PREPARED and progress.prepared() == 0 or progress.handed_over() not in (None, 0):
                break
            time.sleep(0.001)
        killed_at = progress.replacing()
        killed = reached and self.kill(case, install)
        acted = time.monotonic()
        landed = (f"killed at {progress.replacing()} Replacing, {progress.kept()} kept, "
                  f"journal {'yes' if progress.journal() else 'no'}, {progress.put_back()} put back")
        if not killed:
            self.missed[case.kind] += 1
            landed = "missed the moment: " + landed
        if case.kind == "everything":
            self.wine.start()
        elif holder is not None:
            (holder[1] / "go").write_text("")
        if holder is not None and case.kind != "everything":
            holder[0].wait(timeout=RUN_TIMEOUT)
        if control is not None:
            # The application goes on as it would after the kill: it hands
            # over, or ends; then it and its commands end by themselves. One
            # that has not handed over when the moment was missed ends (the
            # word is lost on one that is dead).
            if killed and case.then is not None:
                acted = time.monotonic()
                (control / case.then).write_text("")
            elif not (control / "go").exists():
                (control / "end").write_text("")
            if not self.wine.wait_gone(is_preparer, None, MOMENT_TIMEOUT):
                return ["the application that prepared, or a command it ran, did not end"], landed, None
            commands = (control / "commands.out").read_text(errors="replace").strip()
            landed += f"; prepare {progress.prepared()}, hand-over {progress.handed_over()}"
            if progress.prepared() not in (None, 0) and case.kind != "watcher":
                return [f"the prepare failed with {progress.prepared()}: {commands}"], landed, None
            if commands:
                landed += f" ({commands})"
        # What goes on after the kill ends by itself: the updater, a watcher,
        # the application they start.
        # Both at once: a start caught by a kill may still turn from a copy
        # of its starter into the program it starts.
        for test in (lambda name: is_updater(name) or is_watcher(name),):
            deadline = time.monotonic() + RUN_TIMEOUT
            stuck_since = None
            while True:
                running = self.wine.processes(test, install)
                if not running:
                    break
                if all(self.wine.stuck(pid) for pid in running):
                    stuck_since = stuck_since or time.monotonic()
                    if time.monotonic() - stuck_since > 3:
                        # Under Wine a start whose starter is killed in the
                        # middle of CreateProcessW may never run: that start
                        # did not happen, and the process is ended here.
                        for pid in running:
                            os.kill(pid, signal.SIGKILL)
                        self.stuck.append(case.moment)
                        landed += "; a start of the updater or a watcher got stuck (its starter killed), ended"
                        time.sleep(0.2)
                        continue
                else:
                    stuck_since = None
                if time.monotonic() > deadline:
                    return ["the updater or a watcher did not end"], landed, None
                time.sleep(0.02)
        # How long the update went on after the kill (or the preparer's
        # end): a prepared one that is undone ends within a second.
        self.seen["undone"] = time.monotonic() - acted
        start_stuck = False
        if not self.wine.wait_gone(is_application, install, STUCK_TIMEOUT):
            # Under Wine a process whose starter is killed in the middle of
            # CreateProcessW may never reach its entry point: the updater
            # killed while it starts the application. That start did not
            # happen; the stuck process is ended here.
            for pid in self.wine.processes(is_application, install):
                os.kill(pid, signal.SIGKILL)
            self.stuck.append(case.moment)
            start_stuck = True
            landed += "; the application's start got stuck (its starter killed) and was ended"
        before = progress.look().text.count("mirn stand-in ran")
        mark = len(progress.text)
        if case.kind == "disk":
            # What the update left on the full disk, as the application
            # started meanwhile finds it; then the space comes back.
            full = self.tree_state(install)
            outcome = self.read_outcome(install)
            self.seen.update(full_ended=full, full_mixed=self.mixed(install, full), full_outcome=outcome,
                             full_truthful=outcome is not None and self.truthful(
                                 outcome, full, journal=install / "_update_kit" / "journal"))
            (install / FILLER).unlink()
        recover = [str(self.build / "update-stage.exe"), "recover", windows(install), "mirn.exe", "--log",
                   windows(log)]
        recovered = self.wine.run(recover, {"STANDIN_RECORD": windows(record)})
        stuck = [pid for pid in self.wine.processes(lambda name: True, install) if self.wine.stuck(pid)]
        if recovered.returncode != 0 and "(os error 170)" in recovered.stderr and stuck:
            # ERROR_BUSY: an updater that a killed watcher was starting
            # holds update.exe, stuck before its entry point (it showed up
            # only after the wait above). It never ran; once it is ended,
            # the next start recovers.
            for pid in stuck:
                os.kill(pid, signal.SIGKILL)
            self.stuck.append(case.moment)
            landed += "; a start of the updater got stuck (its starter killed), ended before a second recovery"
            time.sleep(0.5)
            recovered = self.wine.run(recover, {"STANDIN_RECORD": windows(record)})
        if recovered.returncode != 0 and not recovered.stderr.strip() and not recovered.stdout.strip():
            # The command names each of its failures on standard error: one
            # that ends without a word did not run to its end under Wine.
            # A recovery may be asked again at any time, as the application's
            # next start would.
            self.silent_recoveries.append(f"{case.moment}: {recovered.returncode}")
            time.sleep(0.5)
            recovered = self.wine.run(recover, {"STANDIN_RECORD": windows(record)})
        if recovered.returncode != 0:
            running = [open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
                       for pid in self.wine.processes(lambda name: True)]
            return [f"the recovery failed with {recovered.returncode}: {recovered.stderr.strip()!r}, printed "
                    f"{recovered.stdout.strip()!r}; running: {running}"], landed, None
        restarting = recovered.stdout.startswith("recovering the update in ")
        for test in (is_watcher, is_application):
            if not self.wine.wait_gone(test, install):
                return ["the recovery's watcher or application did not end"], landed, None
        after = progress.look().text[mark:].count("mirn stand-in ran")
        ended = self.tree_state(install)
        # Past its last rename: the log said so when the kill came, or the
        # updater was killed inside its start of the application (the log
        # read at the kill may lag behind a fast updater).
        late_kill = killed_at >= FILES - 1 or (case.kind == "updater" and start_stuck)
        self.seen.update(before=before, after=after, outcome=self.read_outcome(install))
        problems = self.check(install, log, before, ended, after, restarting, record, case, late_kill)
        if holder is not None:
            shutil.rmtree(holder[1], ignore_errors=True)
        if control is not None and not problems:
            shutil.rmtree(control, ignore_errors=True)
        if not problems:
            shutil.rmtree(install, ignore_errors=install in self.mounted)
        return problems, landed + f"; recovery {'started a watcher' if restarting else 'had nothing to do'}", ended

    # -- the check ----------------------------------------------------------

    def check(self, install, log, before, ended, after, restarting=False, record=None, case=None, late_kill=False):
        problems = []
        mixed = self.mixed(install, ended)
        self.seen["mixed"] = mixed
        if mixed:
            problems.append(f"{len(mixed)} files not all {ended}, e.g. {mixed[:3]}")
        allowed_kit = {"lock", "outcome", "kept"}
        for path in sorted(install.rglob("*")):
            relative = path.relative_to(install).as_posix()
            parts = relative.split("/")
            if len(parts) == 1:
                if relative in ("update.exe", "update-stage.exe", "mirn.exe", "_update_kit") or is_watcher(relative):
                    continue
                if path.is_dir() and relative.startswith("d"):
                    continue
            elif parts[0] == "_update_kit":
                if len(parts) == 2 and parts[1] in allowed_kit:
                    continue
                # The records of added and dropped files stay for a retry.
                if parts[1] == "pending" and (len(parts) == 2 or ended == "old"):
                    continue
            elif len(parts) == 2 and parts[0].startswith("d"):
                number = parts[1][len("_new_file" if parts[1].startswith("_new_") else "file"):-len(".bin")]
                if number.isdigit() and (parts[1].startswith("file") or ended == "old"):
                    continue
                if relative in [added_of(k) for k in range(ADDED)] + [dropped_of(k) for k in range(DROPPED)]:
                    continue  # mixed() judged them
            problems.append(f"left behind: {relative}")
        if case is None:
            return problems
        outcome = self.seen.get("outcome")
        self.seen["truthful"] = outcome is not None and self.truthful(outcome, ended)
        if outcome is not None and not self.seen["truthful"]:
            problems.append(f"the outcome says {outcome['result']} of an install that ended {ended}: {outcome}")
        not_started = outcome is not None and outcome["result"] == "not-started"
        if case.outcome is not None and (outcome is None or outcome["result"] != case.outcome):
            problems.append(f"the outcome is {outcome and outcome['result']}, not {case.outcome}")
        if not_started:
            # Undone before it was let go: nothing to recover, the
            # application not started again.
            if before or after or record.exists():
                problems.append(f"the application started {before} + {after} times after a prepared update was "
                                "undone")
            if restarting:
                problems.append("the recovery found an update to finish after a prepared one was undone")
            if self.seen["undone"] > UNDONE_BOUND:
                problems.append(f"the prepared update was undone in {self.seen['undone']:.1f} s")
        if case.kind == "disk":
            if before != 1:
                problems.append(f"the application started {before} times while the disk was full")
            if self.seen["full_mixed"]:
                problems.append(f"while the disk was full {len(self.seen['full_mixed'])} files not all "
                                f"{self.seen['full_ended']}, e.g. {self.seen['full_mixed'][:3]}")
            full_outcome = self.seen["full_outcome"]
            if full_outcome is None:
                problems.append("no outcome on the full disk")
            elif not self.seen["full_truthful"]:
                problems.append(f"on the full disk the outcome says {full_outcome['result']} of an install that "
                                f"was {self.seen['full_ended']}: {full_outcome}")
        log_text = log.read_text(errors="replace")
        # The application runs once after the kill: the recovery's watcher
        # starts it when there was an update to finish (the instance that
        # called update_recover exits); otherwise the last one started (by
        # the watcher, the updater) or the caller itself goes on.
        if after != (1 if restarting else 0):
            problems.append(f"the application started {after} times after the recovery")
        if before > 1 and case.kind != "disk":
            problems.append(f"the application started {before} times before the recovery")
        if case.kind == "updater" and before != 1 and not not_started:
            if before == 0 and ended == "new" and late_kill:
                # Killed between its last rename and its start of the
                # application, the updater reports 0 under Wine (as a success
                # does): the watcher finds the whole new version and leaves
                # the start to the updater, which never made it. Counted and
                # shown, not a failure of the files' end.
                self.unstarted.append(case.moment)
            else:
                problems.append(f"the watcher started the application {before} times after the updater was killed")
        if after + before > 0:
            # After a rollback: 995 when the run did not finish (a recovery,
            # a killed updater's 0), the updater's own status when it failed.
            wanted = ""
            # A watcher that could not keep the old version (a full disk)
            # ended the updater unheard and gives the code of its own failure.
            refused = re.search(r"^could not keep the old version in .*\(os error (\d+)\)$", log_text, re.M)
            if ended == "old" and refused and not restarting:
                wanted = " --update-failed=" + refused.group(1)
            elif ended == "old":
                status = log_text.rsplit("updater exit status: ", 1)[-1].split("\n", 1)[0]
                failed = not restarting and "updater exit status: " in log_text and status != "0"
                wanted = " --update-failed=" + (status if failed else "995")
            try:
                line = record.read_bytes().decode("utf-16-le").split("\0")
                command = next(e for e in line if e.startswith("command_line="))
                if not command.endswith('mirn.exe"' + wanted):
                    problems.append(f"the application's last start: {command}")
            except (OSError, StopIteration, UnicodeDecodeError):
                problems.append("the application left no record")
        if restarting and "recovered a stopped update: " not in log_text:
            problems.append("no recovery line in the log")
        return problems

    @staticmethod
    def tree_state(install):
        return "new" if (install / target_of(0)).read_text() == content(0, True) else "old"

    @staticmethod
    def mixed(install, ended):
        """The files that are not as the version `ended` has them (staged,
        added and dropped files alike)."""
        mixed = []
        for i in range(FILES):
            target = install / target_of(i)
            staged = install / staged_of(i)
            now = target.read_text() if target.exists() else None
            if ended == "new":
                whole = now == content(i, True) and not staged.exists()
            else:
                whole = now == content(i, False) and staged.exists() and staged.read_text() == content(i, True)
            if not whole:
                mixed.append(target_of(i))
        for k in range(ADDED):
            added = install / added_of(k)
            if (added.read_text() if added.exists() else None) != (added_content(k) if ended == "new" else None):
                mixed.append(added_of(k))
        for k in range(DROPPED):
            dropped = install / dropped_of(k)
            if (dropped.read_text() if dropped.exists() else None) != (None if ended == "new" else dropped_content(k)):
                mixed.append(dropped_of(k))
        return mixed

    def read_outcome(self, install):
        """The last outcome as update-stage.exe outcome prints it, or None
        when there is none."""
        done = self.wine.run([str(self.build / "update-stage.exe"), "outcome", windows(install)])
        lines = done.stdout.strip().splitlines()
        if done.returncode != 0 or not lines:
            return None
        try:
            return json.loads(lines[-1])
        except ValueError:
            return None

    @staticmethod
    def truthful(outcome, ended, journal=None):
        """Whether an outcome says what the install holds: done for the new
        version, rolled back for the old one; incomplete only while a
        journal waits for the recovery."""
        if outcome["result"] == "incomplete":
            return journal is not None and journal.exists()
        return {"done": "new", "rolled-back": "old", "not-started": "old"}.get(outcome["result"]) == ended

    # -- the whole campaign -------------------------------------------------

    def cases(self):
        n = len(self.order) - 1
        cases = []
        # The updater, the watcher going on.
        for at in (1, 50, 100, 150, 200, 250):
            cases.append(Case("updater", f"after {at} Replacing lines", lambda s, at=at: s.replacing() >= at,
                              phase=REPLACING))
        for at in (299, 300):
            cases.append(Case("updater", f"after {at} Replacing lines", lambda s, at=at: s.replacing() >= at,
                              phase=SETTLE))
        for position in (0, 150, n):
            cases.append(Case("updater", f"waiting for held target {position + 1}",
                              self.waiting_at(position), hold=position, phase=WAITING))
        # The watcher, the updater going on.
        cases.append(Case("watcher", "before the first kept file", lambda s: s.kept() == 0 and not s.journal(),
                          phase=KEEP))
        for at in (1, 100, 200, 300):
            cases.append(Case("watcher", f"keeping: {at} kept files", lambda s, at=at: s.kept() >= at, phase=KEEP))
        cases.append(Case("watcher", "journal written, updater held at target 1",
                          lambda s: s.journal() and s.replacing() == 1, hold=0, phase=KEEP))
        for at in (1, 150, 300):
            cases.append(Case("watcher", f"updater after {at} Replacing lines", lambda s, at=at: s.replacing() >= at,
                              phase=REPLACING))
        cases.append(Case("watcher", "updater waiting for held target 151", self.waiting_at(150), hold=150,
                          phase=WAITING))
        cases.append(Case("watcher", "settling after success", lambda s: s.settling(), phase=SETTLE))
        cases.append(Case("watcher", "rollback starting (updater failed at 201)",
                          lambda s: s.has("updater exit status: 101\n"), hold=200, share=3, phase=ROLLBACK))
        for at in (1, 100):
            cases.append(Case("watcher", f"rolling back: {at} put back", lambda s, at=at: s.put_back() >= at,
                              hold=200, share=3, phase=ROLLBACK))
        # Everything at once.
        cases.append(Case("everything", "right after the hand-over", lambda s: True, phase=KEEP))
        cases.append(Case("everything", "keeping: 150 kept files", lambda s: s.kept() >= 150, phase=KEEP))
        cases.append(Case("everything", "journal written, updater held at target 1",
                          lambda s: s.journal() and s.replacing() == 1, hold=0, phase=KEEP))
        for at in (1, 100, 200, 300):
            cases.append(Case("everything", f"updater after {at} Replacing lines",
                              lambda s, at=at: s.replacing() >= at, phase=REPLACING))
        cases.append(Case("everything", "updater waiting for held target 101", self.waiting_at(100), hold=100,
                          phase=WAITING))
        cases.append(Case("everything", "settling after success", lambda s: s.settling(), phase=SETTLE))
        cases.append(Case("everything", "rolling back: 50 put back", lambda s: s.put_back() >= 50, hold=250,
                          share=3, phase=ROLLBACK))
        # The keep step, the settle and a full disk at each: one row a
        # moment.
        for kind, phase, moment, trigger, *options in MOMENTS:
            cases.append(Case(kind, moment, trigger, phase=phase, **(options[0] if options else {})))
        for kind, phase, moment, trigger, then, outcome in PREPARED_MOMENTS:
            cases.append(Case(kind, moment, trigger, phase=phase, prepared=True, then=then, outcome=outcome))
        return cases

    def waiting_at(self, position):
        name = "\\" + target_of(self.order[position]).replace("/", "\\")
        waited = {}

        def trigger(s):
            if not s.last_replacing().endswith(name):
                return False
            # Its line is the last one a while: the updater waits there.
            first = waited.setdefault("since", time.monotonic())
            return time.monotonic() - first > 0.3 and s.last_replacing().endswith(name)

        return trigger

    def run(self):
        self.make_template()
        self.wine.start()
        try:
            self.stage_changes()
            whole_run = self.calibrate()
            print(f"kill campaign: {FILES} staged files, {ADDED} added, {DROPPED} dropped, a whole watched update "
                  f"takes {whole_run:.1f} s", flush=True)
            started = time.monotonic()
            cases = self.cases()
            chosen = os.environ.get("KILL_CASES")
            if chosen:
                cases = [c for i, c in enumerate(cases, 1) if str(i) in chosen.split(",")]
            for number, case in enumerate(cases, 1):
                t0 = time.monotonic()
                problems, landed, ended = self.run_case(number, case)
                if problems is None:
                    self.skipped.append((case, landed))
                    print(f"  case {number:2d} {case.kind:10} {case.moment:45} skipped: no small file system here "
                          f"({landed})", flush=True)
                    continue
                self.counts[(case.kind, ended)] += 1
                self.results.append((case, ended, problems, dict(self.seen)))
                status = "FAILED" if problems else "whole"
                print(f"  case {number:2d} {case.kind:10} {case.moment:45} {landed} -> ended {ended}, {status} "
                      f"({time.monotonic() - t0:.1f} s)", flush=True)
                for p in problems:
                    print(f"      {p}", flush=True)
                if problems:
                    self.failures.append(number)
            total = time.monotonic() - started
        finally:
            self.wine.stop()
            for install in list(self.mounted):
                self.unmount(install)
        kinds = ("updater", "watcher", "everything", "preparer", "disk")
        print(f"kill campaign: {len(cases)} cases in {total:.0f} s")
        for kind in kinds:
            print(f"  {'killed ' + kind if kind != 'disk' else 'full disk':17}: {self.counts[(kind, 'new')]:2d} ended "
                  f"new, {self.counts[(kind, 'old')]:2d} ended old, {self.missed[kind]} found the moment gone")
        print(f"  all: {sum(self.counts[(k, 'new')] for k in kinds)} ended new, "
              f"{sum(self.counts[(k, 'old')] for k in kinds)} ended old, {len(self.failures)} not whole "
              f"{self.failures if self.failures else ''}")
        undone = [seen["undone"] for case, _, _, seen in self.results if case.outcome == "not-started"]
        if undone:
            print(f"  prepared updates undone (the updater and the watcher ended) {min(undone):.1f} to "
                  f"{max(undone):.1f} s after the preparer's end, in {len(undone)} cases")
        if self.skipped:
            print(f"  {len(self.skipped)} full-disk cases skipped: {self.skipped[0][1]}")
        if self.unstarted:
            print(f"  the application never started after {len(self.unstarted)} updater kills after its last "
                  f"Replacing line ({', '.join(self.unstarted)}): the updater, killed before it started the "
                  "application, reported 0 as a success does, and the watcher left the start to it")
        if self.wine.start_failures:
            print(f"  {len(self.wine.start_failures)} starts of the Wine server failed and were tried again, "
                  f"the prefix's leftovers ended: {'; '.join(self.wine.start_failures)}")
        if self.stuck:
            print(f"  {len(self.stuck)} application starts got stuck under Wine, their starter killed during "
                  f"CreateProcessW ({', '.join(self.stuck)}), and were ended")
        if self.holder_retries:
            print(f"  {self.holder_retries} starts of file_holder.exe hung under Wine before its entry point "
                  "and were made again")
        if self.silent_recoveries:
            print(f"  {len(self.silent_recoveries)} recoveries ended under Wine with a status and no word and were "
                  f"asked again: {'; '.join(self.silent_recoveries)}")
        if self.retried:
            print(f"  {self.retried} hand-overs asked again after Wine's CreateProcessW failed with 1359")
        self.print_table()
        if not self.failures:
            shutil.rmtree(self.work, ignore_errors=True)
        return 1 if self.failures else 0

    def print_table(self):
        """The closing table: per kind and step, the tries, how many ended
        mixed, the outcome and the application's starts."""
        rows = {}
        for case, ended, problems, seen in self.results:
            rows.setdefault((case.kind, case.phase), []).append((case, ended, problems, seen))
        kinds = ["updater", "watcher", "everything", "preparer", "disk"]
        phases = [PREPARED, LET_GO, KEEP, REPLACING, WAITING, SETTLE, ROLLBACK]
        rows = dict(sorted(rows.items(), key=lambda row: (kinds.index(row[0][0]), phases.index(row[0][1]))))
        print()
        print("| case | tries | mixed trees | outcome present / truthful | application starts (by the update + by the "
              "recovery) | not whole |")
        print("|---|---|---|---|---|---|")
        for (kind, phase), runs in rows.items():
            what = f"a full disk at {phase}" if kind == "disk" else f"{kind} killed during {phase}"
            mixed = sum(1 for _, _, _, seen in runs if seen.get("mixed") or seen.get("full_mixed"))
            key = "full_" if kind == "disk" else ""
            present = sum(1 for _, _, _, seen in runs if seen.get(key + "outcome") is not None)
            truthful = sum(1 for _, _, _, seen in runs if seen.get(key + "truthful"))
            starts = collections.Counter((seen.get("before", 0), seen.get("after", 0)) for _, _, _, seen in runs)
            words = ", ".join(f"{b}+{a} in {c}" for (b, a), c in sorted(starts.items()))
            failed = sum(1 for _, _, problems, _ in runs if problems)
            print(f"| {what} | {len(runs)} | {mixed} | {present} / {truthful} | {words} | {failed} |")
        for case, reason in self.skipped:
            print(f"| a full disk at {case.phase}: {case.moment} | 0 | skipped: {reason} | | | |")
        print("\n(starts b+a in n: in n tries the application was started b times by the update's own processes "
              "before the recovery and a times by the recovery's watcher; with 0 after, the recovery's caller, the "
              "next start, goes on itself)")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    return Campaign(sys.argv[1]).run()


if __name__ == "__main__":
    sys.exit(main())
