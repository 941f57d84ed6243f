#!/usr/bin/env python3
"""Makes the install trees of the updater benchmark.

    gen_tree.py SHAPE DEST [--seed N] [--mirn EXE] [--copy FILE ...]

SHAPE is one of the shapes below ("app": a desktop application's install,
"medium" and "large": bigger ones; "tiny" is for trying the tools out). DEST is replaced.
The tree is the same for the same shape and seed. Every staged file
"_new_NAME" lies beside an existing NAME; the staged content begins with
b"NEW " and the old content with b"OLD ", so a run can be checked afterwards.

--mirn copies a program to DEST/mirn.exe, the main application; --copy copies
files (update.exe, the floor program, the batch file) to the top of DEST.
The list of targets, relative to DEST with "/" separators, goes to
DEST + ".targets" beside the tree (not inside it).

A run renames the staged files, so every timed run needs a fresh tree:
fresh_copy() (or `cp -al DEST RUN_DIR`) makes one in a fraction of a second
from this pristine template. Hard links are safe here because the programs
under test only rename entries; none of them writes to a file.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys

# name: (regular files, directories including the top, staged files, deep chains, chain depth)
SHAPES = {
    "tiny": (60, 8, 6, 1, 4),
    "app": (2000, 150, 100, 3, 8),
    "medium": (10000, 500, 500, 5, 8),
    "large": (50000, 2500, 1000, 8, 10),
}

STAGING_PREFIX = "_new_"

WORDS = (
    "core gui widgets network sql xml svg quick qml multimedia webengine print support platform "
    "style theme icon image codec audio video render shader font locale lang config cache data "
    "plugin module addon extension runtime bridge host service helper update crash report "
    "telemetry sync cloud account auth crypto ssl tls zip archive compress parser schema layout "
    "editor viewer panel toolbar menu dialog wizard preview export import filter effect brush "
    "color palette canvas scene model view controller store session profile history search index"
).split()

TOP_DLLS = (
    "Qt6Core Qt6Gui Qt6Widgets Qt6Network Qt6Svg Qt6Qml Qt6Quick Qt6Sql Qt6Xml Qt6PrintSupport "
    "libcrypto-3-x64 libssl-3-x64 libgcc_s_seh-1 libstdc++-6 libwinpthread-1 zlib1 libpng16 "
    "libjpeg-8 libwebp-7 libfreetype-6 libharfbuzz-0 libicuuc72 libicuin72 libicudt72 sqlite3 "
    "d3dcompiler_47 opengl32sw vcruntime140 msvcp140 concrt140 avcodec-60 avformat-60 avutil-58 "
    "swresample-4 swscale-7 libcurl-x64 libxml2-2 libzstd liblzma-5 libbz2-1 libintl-8 libiconv-2"
).split()

TOP_EXES = "mirn-helper crashpad_handler mirn-cli uninstall elevate_service".split()

EXTENSIONS = (
    [".dll"] * 6 + [".png"] * 8 + [".json"] * 4 + [".qm"] * 3 + [".pak"] * 2 + [".dat"] * 2
    + [".xml", ".txt", ".ico", ".svg", ".js", ".css", ".qml", ".ttf", ".mo", ".bin", ".exe", ".cfg"]
)

LOCALES = ("en-US en-GB de fr es it pt-BR pt-PT nl sv da nb fi pl cs sk hu ro bg el ru uk tr "
           "ar he fa hi th vi id ms ja ko zh-CN zh-TW ca hr sr sl lt lv et").split()


def word_name(rng, used, extension="", parts=(1, 3)):
    """A name not yet in `used` (compared without regard to case, as Windows does)."""
    for attempt in range(1000):
        count = rng.randint(*parts)
        stem = rng.choice(("_", "-", "")).join(rng.choice(WORDS) for _ in range(count))
        if attempt > 10:
            stem += str(rng.randint(0, 99999))
        name = stem + extension
        if name.lower() not in used and not name.startswith(STAGING_PREFIX):
            used.add(name.lower())
            return name
    raise RuntimeError("no free name")


def make_directories(rng, total, chains, chain_depth):
    """Relative directory paths ("" is the top), parents before children."""
    dirs = [""]
    children = {"": set()}
    depth = {"": 0}

    def add(parent, name):
        path = f"{parent}/{name}" if parent else name
        dirs.append(path)
        children[path] = set()
        depth[path] = depth[parent] + 1
        return path

    # A few deep directories, as icon themes and bundled runtimes make them.
    for _ in range(chains):
        parent = ""
        for _ in range(chain_depth):
            if len(dirs) >= total:
                break
            parent = add(parent, word_name(rng, children[parent]))
    # A locales directory with one subdirectory per language, when room allows.
    if total - len(dirs) > len(LOCALES) * 2:
        locales = add("", word_name(rng, children[""], "", (1, 1)) + "_locales")
        for locale in LOCALES:
            children[locales].add(locale.lower())
            add(locales, locale)
    # The rest: shallow, mostly one to four levels below the top.
    while len(dirs) < total:
        candidates = [d for d in dirs if depth[d] < 4]
        weights = [1.0 / (1 + depth[d]) ** 2 for d in candidates]
        parent = rng.choices(candidates, weights)[0]
        add(parent, word_name(rng, children[parent]))
    return dirs, children


def make_files(rng, dirs, children, total):
    """Relative file paths: some DLLs and EXEs at the top, the rest skewed over the directories."""
    files = []
    top = children[""]
    top.update(("mirn.exe", "update.exe", "floor.exe", "update.bat"))
    for stem in TOP_DLLS:
        top.add(stem.lower() + ".dll")
        files.append(stem + ".dll")
    for stem in TOP_EXES:
        top.add(stem.lower() + ".exe")
        files.append(stem + ".exe")
    weights = [rng.paretovariate(1.1) for _ in dirs]
    remaining = total - len(files)
    for directory in rng.choices(dirs, weights, k=remaining):
        name = word_name(rng, children[directory], rng.choice(EXTENSIONS))
        files.append(f"{directory}/{name}" if directory else name)
    return files


def staged_name(path):
    head, _, name = path.rpartition("/")
    return f"{head}/{STAGING_PREFIX}{name}" if head else STAGING_PREFIX + name


def generate(shape, dest, seed):
    file_count, dir_count, staged_count, chains, chain_depth = SHAPES[shape]
    rng = random.Random(f"{shape}:{seed}")
    dirs, children = make_directories(rng, dir_count, chains, chain_depth)
    files = make_files(rng, dirs, children, file_count)
    targets = sorted(rng.sample(files, staged_count))

    if os.path.lexists(dest):
        shutil.rmtree(dest)
    for directory in dirs:
        os.makedirs(os.path.join(dest, directory), exist_ok=True)
    payload = rng.randbytes(65536)
    for path in files:
        size = rng.randint(8, 4096)
        offset = rng.randint(0, len(payload) - size)
        with open(os.path.join(dest, path), "wb") as f:
            f.write(b"OLD " + payload[offset:offset + size])
    for path in targets:
        with open(os.path.join(dest, staged_name(path)), "wb") as f:
            f.write(b"NEW " + path.encode())
    with open(dest.rstrip("/") + ".targets", "w", encoding="utf-8") as f:
        f.write("".join(t + "\n" for t in targets))
    return len(dirs), len(files), len(targets)


def fresh_copy(template, dest):
    """A fresh run directory from a pristine template, by hard links."""
    if os.path.lexists(dest):
        shutil.rmtree(dest)
    subprocess.run(["cp", "-al", template, dest], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("shape", choices=sorted(SHAPES))
    parser.add_argument("dest")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--mirn", help="program to copy to DEST/mirn.exe")
    parser.add_argument("--copy", action="append", default=[], help="file to copy to the top of DEST")
    args = parser.parse_args()
    dirs, files, staged = generate(args.shape, args.dest, args.seed)
    if args.mirn:
        shutil.copyfile(args.mirn, os.path.join(args.dest, "mirn.exe"))
    for path in args.copy:
        shutil.copyfile(path, os.path.join(args.dest, os.path.basename(path)))
    print(f"{args.dest}: {dirs} directories, {files} files, {staged} staged", file=sys.stderr)


if __name__ == "__main__":
    main()
