#!/usr/bin/env python3
"""The authors' guide's sizes, offsets and constants, checked against the kit.

  guide_sizes.py asserts GUIDE HEADER TYPINGS OUTPUT
      Reads the guide's "How the last update ended" (the members of struct
      update_outcome with their offsets, and its results with their values
      and words) and its "Sizes", compares the names with the header's
      struct and defines and the words with the Node package's typings, and
      writes a C file of static assertions of every offset, value and size,
      which each Windows build compiles against the header.
  guide_sizes.py files GUIDE BUILD_DIR
      Compares the sizes that "Sizes" gives the shipped files ("about N KB",
      of 1,024 bytes) with the files of BUILD_DIR, within a tenth.

Exits 1 naming every difference.
"""
import os
import re
import sys

# The rows of "Sizes" that name a structure, and what the compiler checks.
STRUCT_SIZES = {
    "`struct update_outcome`": "sizeof(struct update_outcome)",
    "`struct update_watch_options`": "sizeof(struct update_watch_options)",
    "`struct update_watch_options` of the first version (no `window_title`)":
        "offsetof(struct update_watch_options, window_title)",
}
FILES = {"`update.exe`": "update.exe", "`update-stage.exe`": "update-stage.exe",
         "`update_client.dll`": "update_client.dll"}

problems = []


def section(guide, heading):
    start = guide.find(f"\n{heading}\n")
    if start < 0:
        problems.append(f"the guide has no '{heading}'")
        return ""
    rest = guide[start + len(heading) + 2:]
    end = re.search(r"^#{2,3} ", rest, re.M)
    return rest[: end.start()] if end else rest


def rows(text, columns):
    """The table rows of `text` with that many columns, without the header."""
    found = []
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| `") and len(cells) == columns:
            found.append(cells)
    return found


def code(cell):
    match = re.fullmatch(r"`([^`]+)`", cell)
    return match.group(1) if match else None


def header_facts(header):
    text = header.replace("\\\n", " ")
    body = re.search(r"struct update_outcome \{(.*?)\};", text, re.S)
    members = re.findall(r"^\s*[\w ]+?\**\s*\**(\w+);", re.sub(r"/\*.*?\*/", "", body.group(1), flags=re.S),
                         re.M) if body else []
    defines = dict(re.findall(r"#define (UPDATE_OUTCOME_\w+)\s+(\d+)", text))
    return members, {k: int(v) for k, v in defines.items()}


def asserts(guide_path, header_path, typings_path, output):
    guide = open(guide_path, encoding="utf-8").read()
    members, defines = header_facts(open(header_path, encoding="utf-8").read())
    outcome = section(guide, "### How the last update ended: struct update_outcome")
    member_rows = rows(outcome, 4)
    result_rows = [r for r in member_rows if r[0].startswith("`UPDATE_OUTCOME_")]
    member_rows = [r for r in member_rows if r not in result_rows]
    lines = []

    names = [code(r[0]) for r in member_rows]
    if names != members:
        problems.append(f"the guide's members of struct update_outcome {names} are not the header's {members}")
    for name, type_, offset, _ in member_rows:
        lines.append(f"_Static_assert(offsetof(struct update_outcome, {code(name)}) == {int(offset)}, "
                     f"\"the guide's offset of update_outcome.{code(name)}\");")
        lines.append(f"_Static_assert(sizeof(((struct update_outcome*)0)->{code(name)}) == sizeof({code(type_)}), "
                     f"\"the guide's type of update_outcome.{code(name)}\");")

    constants = {code(r[0]): int(r[1]) for r in result_rows}
    if constants != defines:
        problems.append(f"the guide's results {constants} are not the header's {defines}")
    for name, value in constants.items():
        lines.append(f"_Static_assert({name} == {value}, \"the guide's value of {name}\");")
    union = re.search(r"^\s*result: ((?:'[\w-]+'(?: \| )?)+);", open(typings_path, encoding="utf-8").read(), re.M)
    words = re.findall(r"'([\w-]+)'", union.group(1)) if union else []
    if [code(r[2]) for r in result_rows] != words:
        problems.append(f"the guide's words {[code(r[2]) for r in result_rows]} are not the typings' {words}")

    for what, size in rows(section(guide, "### Sizes"), 2):
        if what in FILES:
            continue
        bytes_ = re.fullmatch(r"([\d,]+) bytes", size)
        if what not in STRUCT_SIZES or not bytes_:
            problems.append(f"'Sizes' has a row the check does not know: {what} | {size}")
            continue
        lines.append(f"_Static_assert({STRUCT_SIZES[what]} == {bytes_.group(1).replace(',', '')}, "
                     f"\"the guide's size of {what.replace('`', '')}\");")

    if problems:
        return
    with open(output, "w", encoding="utf-8") as out:
        out.write("/* Written by tools/guide_sizes.py from docs/authors.md: what the guide says of\n"
                  "   the kit's structures and constants, checked by the compiler. */\n"
                  "#include <stddef.h>\n\n#include \"update_client.h\"\n\n")
        out.write("\n".join(lines) + "\n")


def files(guide_path, build_dir):
    guide = open(guide_path, encoding="utf-8").read()
    checked = 0
    for what, size in rows(section(guide, "### Sizes"), 2):
        if what not in FILES:
            continue
        about = re.fullmatch(r"about ([\d,]+) KB", size)
        path = os.path.join(build_dir, FILES[what])
        if not about or not os.path.isfile(path):
            problems.append(f"'Sizes' gives {what} as '{size}', and {path} is " +
                            ("there" if os.path.isfile(path) else "missing"))
            continue
        said, actual = int(about.group(1).replace(",", "")), os.path.getsize(path) / 1024
        checked += 1
        if abs(actual - said) > said / 10:
            problems.append(f"'Sizes' gives {what} as about {said} KB, and {path} has {actual:.0f} KB")
        else:
            print(f"guide_sizes: {FILES[what]}: {actual:.0f} KB, the guide's about {said} KB")
    if checked != len(FILES):
        problems.append(f"'Sizes' gives {checked} of the {len(FILES)} shipped files")


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "asserts":
        asserts(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "files":
        files(*sys.argv[2:])
    else:
        sys.exit(__doc__)
    for p in problems:
        print(f"guide_sizes: docs/authors.md: {p}", file=sys.stderr)
    sys.exit(1 if problems else 0)
