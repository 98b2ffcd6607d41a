"""Checks a repaired wheel before any test installs it.

    python3 .ci/check_wheel.py WHEEL SYSROOT

(What the wheel holds, the stubs and the pure-Python packages included, is
checked by tests/users/test_installed_package.py on the installed wheel.)

- `auditwheel show` names a manylinux policy no newer than the glibc of
  SYSROOT (made by .ci/glibc-sysroot), the oldest C library tested.
- The module loads with that glibc's own dynamic loader and libraries (and the
  libraries the wheel ships itself): every symbol it needs is found there, with
  every version it asks for, except the interpreter's own (Py*, _Py*), which
  the loader cannot know outside Python.

Prints what it checked; exits non-zero with the reasons on the first failure.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def check_policy(wheel: Path, glibc: tuple[int, int]) -> tuple[str, list[str]]:
    shown = subprocess.run(["auditwheel", "show", str(wheel)], capture_output=True, text=True)
    text = " ".join(shown.stdout.split())
    match = re.search(r'platform tag: "manylinux_(\d+)_(\d+)_x86_64"', text)
    if shown.returncode != 0 or not match:
        return "", [f"auditwheel show named no manylinux policy:\n{shown.stdout}{shown.stderr}"]
    policy = (int(match[1]), int(match[2]))
    tag = f"manylinux_{policy[0]}_{policy[1]}"
    if policy > glibc:
        return tag, [f"{tag} is newer than the tested glibc {glibc[0]}.{glibc[1]}:\n{shown.stdout}"]
    return tag, []


def check_old_loader(module: Path, sysroot: Path, unpacked: Path) -> list[str]:
    libdirs = [sysroot / "lib/x86_64-linux-gnu", sysroot / "usr/lib/x86_64-linux-gnu"]
    loader = next(libdirs[0].glob("ld-*.so"))
    # The loader's trace mode with every symbol bound at once (what ldd -r
    # does), with the old root's libraries first.
    env = {"LD_TRACE_LOADED_OBJECTS": "1", "LD_WARN": "1", "LD_BIND_NOW": "1",
           "PATH": os.environ.get("PATH", "")}
    traced = subprocess.run([str(loader), "--library-path", ":".join(map(str, libdirs)), str(module)],
                            capture_output=True, text=True, env=env)
    output = traced.stdout + traced.stderr
    problems = []
    for line in output.splitlines():
        # The loader falls back on this machine's library directories for a
        # library that the old root lacks (libstdc++, for one).
        # A library that the wheel ships itself (found through the module's
        # run path) is the wheel's own.
        found = re.match(r"\s*(\S+) => (/\S+)", line)
        if found and not any(Path(found[2]).resolve().is_relative_to(root.resolve())
                             for root in (sysroot, unpacked)):
            problems.append(f"{found[1]} comes from this machine, not from the old root: {found[2]}")
        undefined = re.match(r"\s*undefined symbol: (\S+?),?(?:\s|$)", line)
        if undefined and not re.match(r"_?Py", undefined[1]):
            problems.append(line.strip())
        elif "not found" in line:
            problems.append(line.strip())
    if traced.returncode != 0 and not problems:
        problems.append(f"the loader failed:\n{output}")
    return problems


def main() -> int:
    wheel, sysroot = Path(sys.argv[1]), Path(sys.argv[2])
    glibc = tuple(int(part) for part in (sysroot / "glibc-version").read_text().split(".")[:2])
    with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as scratch:
        names = set(archive.namelist())
        tag, problems = check_policy(wheel, glibc)
        modules = [name for name in names if name.endswith(".so")]
        if not modules:
            problems.append("the wheel holds no extension module")
        archive.extractall(scratch)
        for name in modules:
            problems += check_old_loader(Path(scratch) / name, sysroot, Path(scratch))
    if problems:
        print(f"{wheel.name}:", *problems, sep="\n  ", file=sys.stderr)
        return 1
    packages = sorted({name.split("/")[0] for name in names if "/" in name and ".dist-info" not in name})
    print(f"{wheel.name}: {tag}, loads with glibc {glibc[0]}.{glibc[1]}; packages {', '.join(packages)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
