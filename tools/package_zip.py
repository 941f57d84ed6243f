#!/usr/bin/env python3
"""Writes the release zip, the same bytes for the same inputs.

Usage: tools/package_zip.py OUTPUT.zip TIMESTAMP README.md VERSION DIRECTORY

Every file below DIRECTORY goes into the zip under its path there (kit/...
for the kit's development files), and a README.txt
for application authors is made from README.md: the sections on how an
application uses the updater and what it reports, with the release's version.
The entries are sorted by name and each gets the time TIMESTAMP (seconds
since 1970, UTC: the commit's time), the mode 0644 and the same compression
level, so that the zip depends on nothing but the files and that time.

Only the standard library is used.
"""

import os
import sys
import time
import zipfile

# The sections of README.md that an application author needs, in order.
AUTHOR_SECTIONS = ["How an application uses it", "For application authors", "Staging with the kit"]


def sections(markdown, titles):
    """The "## {title}" sections of `markdown` named in `titles`, each up to
    the next second-level heading."""
    found = {}
    current = None
    for line in markdown.splitlines():
        if line.startswith("## "):
            current = line[3:].strip()
            if current in titles:
                found[current] = [line]
            continue
        if current in found:
            found[current].append(line)
    missing = [t for t in titles if t not in found]
    if missing:
        raise SystemExit("package_zip: README.md has no section " + ", ".join(missing))
    return ["\n".join(found[t]).strip() + "\n" for t in titles]


def authors_text(readme_path, version):
    with open(readme_path, encoding="utf-8") as f:
        markdown = f.read()
    head = (
        f"update {version} for 64-bit Windows\n"
        "\n"
        "update.exe finishes the update of your application: it waits until each\n"
        "old file is released, renames every staged _new_ file over it and starts\n"
        "your application again. The kit stages the new files and hands over to it.\n"
        "\n"
        "Into your install directory, all four together:\n"
        "  update.exe, update.pdb              the updater\n"
        "  update-stage.exe, update-stage.pdb  the kit's command; the watched\n"
        "                                      hand-over needs it beside update.exe\n"
        "For an application that uses the kit's DLL:\n"
        "  kit/update_client.dll, .pdb         beside your application's executable\n"
        "  kit/update_client.h                 the C header (C11, usable from C++)\n"
        "  kit/update_client.lib               the DLL's import library (COFF), for\n"
        "                                      MinGW-w64's -lupdate_client\n"
        "\n"
        "Each .pdb holds the functions, files and lines of the executable or DLL\n"
        "beside it, for update.exe's stack trace of a fatal stop and for debuggers.\n"
        "Sign update.exe, update-stage.exe and\n"
        "update_client.dll with your own code-signing certificate before you ship\n"
        "them. LICENSE (MIT) covers every file of this package; update.exe,\n"
        "update-stage.exe and update_client.dll also hold, linked in statically,\n"
        "the MinGW-w64 runtime and GCC's C++ library, which come under licenses of\n"
        "their own that allow this.\n"
    )
    return "\n".join([head] + sections(markdown, AUTHOR_SECTIONS))


def entry(name, timestamp):
    # Zip times are local times without a zone, of two-second resolution,
    # from 1980 on; the commit's UTC time is taken as it stands.
    stamp = time.gmtime(max(timestamp, 315532800))
    info = zipfile.ZipInfo(name, date_time=stamp[:6])
    info.create_system = 3  # Unix, so that the mode below counts
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main(argv):
    if len(argv) != 6:
        raise SystemExit(__doc__.strip().splitlines()[2])
    output, timestamp, readme, version, directory = argv[1], int(argv[2]), argv[3], argv[4], argv[5]
    contents = {"README.txt": authors_text(readme, version).encode("utf-8")}
    for parent, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                contents[os.path.relpath(path, directory).replace(os.sep, "/")] = f.read()
    with zipfile.ZipFile(output, "w") as archive:
        for name in sorted(contents):
            archive.writestr(entry(name, timestamp), contents[name], compresslevel=9)


if __name__ == "__main__":
    main(sys.argv)
