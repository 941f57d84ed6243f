#!/usr/bin/env bash
# Compares the code that the authors' guide (docs/authors.md) and the Node
# package's README quote with the example applications in examples/, which
# the test command builds and runs, and counts the author's lines.
#
# An example marks each piece that the documents quote: the lines between
# `/* guide: NAME */` (`// guide: NAME` in JavaScript) and the next
# `... guide: end`. A document quotes it as a fenced block right after
# `<!-- example FILE: NAME -->`; the block must be the piece's lines as they
# are, less their common indentation. Every piece is quoted in every
# document that is named for its example below.
#
# The author's lines of an example: the lines of its pieces that are neither
# blank nor comment only. The guide says how many ("That is the whole
# update: N lines of C and M of JavaScript"), the README the JavaScript's;
# both must be right.
# The counts are printed beside the issue's aim for each.
#
# Exits 1 naming every difference; with --fix, rewrites the quoted blocks
# from the examples first (the stated counts stay for a person to change).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - "${1:-}" <<'PY'
import re, sys

fix = sys.argv[1] == "--fix"
EXAMPLES = {
    "gui_app.c": {"language": "C", "open": r"/\* guide: ([\w-]+) \*/", "aim": 15,
                  "docs": ["docs/authors.md"]},
    "electron_main.js": {"language": "JavaScript", "open": r"// guide: ([\w-]+)", "aim": 10,
                         "docs": ["docs/authors.md", "node/README.md"]},
}
problems = []

def pieces(name, example):
    """The example's marked pieces, by name, as lists of lines."""
    found, current = {}, None
    for n, line in enumerate(open(f"examples/{name}", encoding="utf-8"), 1):
        line = line.rstrip("\n")
        mark = re.fullmatch(r"\s*" + example["open"], line)
        if mark and mark.group(1) == "end":
            if current is None:
                problems.append(f"examples/{name}:{n}: an end without a piece")
            current = None
        elif mark:
            if current is not None or mark.group(1) in found:
                problems.append(f"examples/{name}:{n}: piece '{mark.group(1)}' opens inside another or twice")
            current = found.setdefault(mark.group(1), [])
        elif current is not None:
            current.append(line)
    if current is not None:
        problems.append(f"examples/{name}: a piece is not ended")
    return found

def dedent(lines):
    indent = min((len(l) - len(l.lstrip(" ")) for l in lines if l.strip()), default=0)
    return [l[indent:] for l in lines]

def authors_lines(name, lines):
    """The lines that are neither blank nor only a comment."""
    count, in_comment = 0, False
    for line in lines:
        code = line
        if name.endswith(".c"):
            code, rest = "", line
            while rest:
                if in_comment:
                    end = rest.find("*/")
                    in_comment, rest = end < 0, "" if end < 0 else rest[end + 2:]
                else:
                    start = rest.find("/*")
                    code, rest = (code + rest, "") if start < 0 else (code + rest[:start], rest[start + 2:])
                    in_comment = start >= 0
        elif code.strip().startswith("//"):
            code = ""
        count += bool(code.strip())
    return count

BLOCK = re.compile(r"^<!-- example ([\w.]+): ([\w-]+) -->\n```\w*\n(.*?)^```$", re.M | re.S)
counts, quoted = {}, {}
docs = {d for example in EXAMPLES.values() for d in example["docs"]}
texts = {d: open(d, encoding="utf-8").read() for d in docs}
found = {name: pieces(name, example) for name, example in EXAMPLES.items()}
for doc in sorted(docs):
    def replace(match):
        name, piece, block = match.groups()
        quoted.setdefault((doc, name), set()).add(piece)
        if piece not in found.get(name, {}):
            problems.append(f"{doc}: quotes '{piece}' of {name}, which has no such piece")
            return match.group(0)
        want = "\n".join(dedent(found[name][piece])) + "\n"
        if block != want and not fix:
            problems.append(f"{doc}: the quote of '{piece}' differs from examples/{name} (--fix rewrites it)")
        if not fix:
            return match.group(0)
        start, end = match.start(3) - match.start(0), match.end(3) - match.start(0)
        return match.group(0)[:start] + want + match.group(0)[end:]
    new = BLOCK.sub(replace, texts[doc])
    if fix and new != texts[doc]:
        open(doc, "w", encoding="utf-8").write(new)
        texts[doc] = new
        print(f"check_examples: rewrote the quotes in {doc}")

for name, example in EXAMPLES.items():
    counts[name] = sum(authors_lines(name, lines) for lines in found[name].values())
    for doc in example["docs"]:
        missing = sorted(set(found[name]) - quoted.get((doc, name), set()))
        if missing:
            problems.append(f"{doc}: does not quote {', '.join(missing)} of examples/{name}")
    print(f"check_examples: examples/{name}: {counts[name]} lines of {example['language']} for the whole "
          f"update (the aim: at most {example['aim']})")

def stated(doc, pattern, expected):
    words = " ".join(texts[doc].split())
    match = re.search(pattern, words)
    got = tuple(int(g) for g in match.groups()) if match else None
    if got != expected:
        problems.append(f"{doc}: says {got} for /{pattern}/, the examples have {expected}")

c, js = counts["gui_app.c"], counts["electron_main.js"]
stated("docs/authors.md", r"That is the whole update: (\d+) lines of C and (\d+) of JavaScript", (c, js))
stated("node/README.md", r"That is the whole update: (\d+) lines of JavaScript", (js,))

for p in problems:
    print("check_examples: " + p)
sys.exit(1 if problems else 0)
PY
