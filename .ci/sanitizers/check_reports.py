#!/usr/bin/env python3
"""Fails when a directory of sanitizer logs (log_path=DIR/name, one file per
process, and *.stderr files of whole processes' standard error) holds a
report that concerns velmora.

Every report of the address, undefined-behaviour and thread checkers fails.
Leak reports fail when a frame of the leaked block's allocation is ours; the
interpreter's own blocks, which it does not free at exit, are only counted.
With --all-leaks (the C++ test programs, where every frame is ours or the test
framework's) every leak fails.
"""

import argparse
import re
import sys
from pathlib import Path

OUR_FRAME = re.compile(r"velmora::|velmora\.cpython-|/src/(module|solver)/")
LEAK_SECTION = re.compile(
    r"^=+\n==\d+==ERROR: LeakSanitizer: detected memory leaks\n(?P<body>.*?)"
    r"^SUMMARY: AddressSanitizer: \d+ byte\(s\) leaked in \d+ allocation\(s\)\.\n",
    re.M | re.S,
)
LEAK_BLOCK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte.*?(?=^\S|\Z)", re.M | re.S)


# First lines of reports in a stream that carries other output too. Leak
# reports are judged from the log files only, where they can be told apart.
REPORT_START = re.compile(
    r"^(?:.*: runtime error: .*|==\d+==ERROR: (?:Address|UndefinedBehavior)Sanitizer.*"
    r"|WARNING: ThreadSanitizer: .*)$",
    re.M,
)


def reports_in_stream(text, context=40):
    """Each report found in free-form output, with the lines that follow it."""
    lines = text.splitlines()
    starts = [text.count("\n", 0, m.start()) for m in REPORT_START.finditer(text)]
    return ["\n".join(lines[start:start + context]) for start in starts]


def check(directory, all_leaks):
    failures = []
    ignored_blocks = ignored_bytes = 0
    files = sorted(p for p in Path(directory).iterdir() if p.is_file())
    for path in files:
        text = path.read_text(errors="replace")
        if path.suffix == ".stderr":
            # A process's standard error: only the reports in it count.
            failures += [(path, report) for report in reports_in_stream(text)]
            continue
        rest = text
        for section in LEAK_SECTION.finditer(text):
            rest = rest.replace(section.group(0), "")
            for block in LEAK_BLOCK.finditer(section.group("body")):
                if all_leaks or OUR_FRAME.search(block.group(0)):
                    failures.append((path, block.group(0)))
                else:
                    ignored_blocks += 1
                    ignored_bytes += int(block.group(2))
        # Whatever is left is a report of another kind (or a leak report in
        # a form this script does not know): never ignored.
        if rest.strip():
            failures.append((path, rest))
    print(f"sanitizer logs: {len(files)} file(s) in {directory}; "
          f"{ignored_blocks} leaked block(s) ({ignored_bytes} bytes) of the interpreter's "
          f"own ignored; {len(failures)} report(s) concerning velmora")
    for path, report in failures:
        print(f"\n---- {path.name} ----\n{report.rstrip()}")
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--all-leaks", action="store_true")
    args = parser.parse_args()
    return 0 if check(args.directory, args.all_leaks) else 1


if __name__ == "__main__":
    sys.exit(main())
