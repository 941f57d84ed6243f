#!/usr/bin/env python3
"""Writes the release zip, the same bytes for the same inputs.

Usage: tools/package_zip.py OUTPUT.zip TIMESTAMP GUIDE.md VERSION DIRECTORY

Every file below DIRECTORY goes into the zip under its path there (kit/...
for the kit's development files), and README.txt for application authors is
GUIDE.md (docs/authors.md) as it stands, with the release's version in its
title line: "# update for ..." becomes "update {VERSION} for ...".
The entries are sorted by name and each gets the time TIMESTAMP (seconds
since 1970, UTC: the commit's time), the mode 0644 and the same compression
level, so that the zip depends on nothing but the files and that time.

Only the standard library is used.
"""

import os
import sys
import time
import zipfile

# The guide's first line, which names the program; README.txt adds the version.
TITLE = "# update "


def authors_text(guide_path, version):
    with open(guide_path, encoding="utf-8") as f:
        guide = f.read()
    if not guide.startswith(TITLE):
        raise SystemExit(f"package_zip: {guide_path} does not begin with '{TITLE}'")
    return f"update {version} " + guide[len(TITLE):]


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
    output, timestamp, guide, version, directory = argv[1], int(argv[2]), argv[3], argv[4], argv[5]
    contents = {"README.txt": authors_text(guide, version).encode("utf-8")}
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
