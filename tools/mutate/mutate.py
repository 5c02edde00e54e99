#!/usr/bin/env python3
"""Applies one listed fault at a time to a copy of the tree, rebuilds what the fault's tests
link, runs those tests and reports whether each fault was caught.

A fault is a block of faults.txt:

    [short name]
    file: src/foundation/process.cpp
    find: the text as it stands (exactly once in the file; \\n for a line break)
    replace: the faulty text
    tests: program[:gtest filter] ...   (optional: the file's folder's test program)
    failure: what would go wrong in the field

A fault whose text is no longer found is reported as stale, one that does not compile as
invalid; neither counts in the score.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from collections import OrderedDict

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def parse_faults(path):
    faults, current = [], None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            m = re.match(r"^\[(.+)\]$", line)
            if m:
                current = OrderedDict(name=m.group(1), line=number)
                faults.append(current)
                continue
            m = re.match(r"^(file|find|replace|tests|failure):\s?(.*)$", line)
            if not m or current is None:
                sys.exit(f"{path}:{number}: not a fault line: {line}")
            value = m.group(2)
            if m.group(1) in ("find", "replace"):
                value = value.replace("\\n", "\n")
            current[m.group(1)] = value
    for fault in faults:
        for key in ("file", "find", "replace", "failure"):
            if key not in fault:
                sys.exit(f"{path}:{fault['line']}: fault '{fault['name']}' has no {key}")
    return faults


def module_of(path):
    parts = path.split("/")
    return "/".join(parts[1:-1]) if parts[0] == "src" else parts[0]


def default_program(path):
    return module_of(path).replace("/", "_") + "_tests"


def run(cmd, cwd=None, log=None, timeout=None):
    with open(log, "ab") if log else open(os.devnull, "wb") as out:
        out.write(("$ " + " ".join(cmd) + "\n").encode())
        out.flush()
        try:
            return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return 124


def copy_tree(src, dst):
    # The sources only: build folders and version control stay behind.
    os.makedirs(dst, exist_ok=True)
    for name in os.listdir(src):
        if name in ("build", ".git"):
            continue
        s, d = os.path.join(src, name), os.path.join(dst, name)
        if os.path.isdir(s):
            shutil.copytree(s, d, symlinks=True, dirs_exist_ok=True)
        else:
            shutil.copy2(s, d)


def toolchain_args():
    out = subprocess.run(["bash", "-c", f". '{ROOT}/scripts/lib/toolchain.sh'; toolchain_args"],
                         capture_output=True, text=True, check=True).stdout
    return [a for a in out.splitlines() if a]


def test_names(build, program, gfilter):
    exe = os.path.join(build, "tests", program)
    cmd = [exe, "--gtest_list_tests"] + ([f"--gtest_filter={gfilter}"] if gfilter else [])
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    names, suite = [], None
    for line in out.splitlines():
        if not line.strip() or line.startswith("Running main"):
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            names.append(suite + line.split("#")[0].strip())
    return names


def run_tests(build, selectors, jobs, log):
    """0 when every selected test passed."""
    names = []
    for program, gfilter in selectors:
        names += test_names(build, program, gfilter)
    if not names:
        return 0
    regex = "^(" + "|".join(re.escape(n) for n in names) + ")$"
    return run(["ctest", "--test-dir", build, "-j", str(jobs), "--timeout", "300",
                "--no-tests=error", "-R", regex], log=log)


def selectors_of(fault):
    items = fault.get("tests", "").split() or [default_program(fault["file"])]
    out = []
    for item in items:
        program, _, gfilter = item.partition(":")
        out.append((program, gfilter or None))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--faults", default=os.path.join(ROOT, "tools/mutate/faults.txt"))
    p.add_argument("--work", default=os.path.join(ROOT, "build/mutate"))
    p.add_argument("--only", help="a regular expression over fault names or files")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("--list", action="store_true", help="check the list against the tree only")
    p.add_argument("--part", help="K/N: every N-th fault from the K-th, so N runs share the list")
    args = p.parse_args()

    faults = parse_faults(args.faults)
    if args.only:
        faults = [f for f in faults if re.search(args.only, f["name"] + " " + f["file"])]
    if args.part:
        k, n = (int(x) for x in args.part.split("/"))
        faults = faults[k - 1::n]
    src = os.path.join(args.work, "src")
    build = os.path.join(args.work, "build")
    log = os.path.join(args.work, "mutate.log")

    stale = set()
    for i, fault in enumerate(faults):
        with open(os.path.join(ROOT, fault["file"]), encoding="utf-8") as f:
            count = f.read().count(fault["find"])
        if count != 1:
            stale.add(i)
            print(f"stale: [{fault['name']}] text found {count} times in {fault['file']}")
    if args.list:
        print(f"{len(faults) - len(stale)} of {len(faults)} faults apply to the tree")
        return 1 if stale else 0

    shutil.rmtree(src, ignore_errors=True)
    copy_tree(ROOT, src)
    os.makedirs(build, exist_ok=True)
    open(log, "w").close()
    configure = ["cmake", "-S", src, "-B", build, "-G", "Ninja", *toolchain_args(),
                 "-DCMAKE_BUILD_TYPE=Debug", "-DAGENT_SANITIZE=ON",
                 "-DAGENT_BUILD_BENCHMARKS=OFF", "-DCMAKE_UNITY_BUILD=ON",
                 f"-DAGENT_HOME={build}/home/"]
    if run(configure, log=log) != 0:
        sys.exit(f"mutate: configure failed, see {log}")
    programs = sorted({prog for f in faults for prog, _ in selectors_of(f)})
    print(f"mutate: building {' '.join(programs)}", flush=True)
    if run(["cmake", "--build", build, "-j", str(args.jobs), "--target", *programs], log=log):
        sys.exit(f"mutate: the unchanged tree does not build, see {log}")
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
    os.environ.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")

    results = []
    baseline_ok = {}
    for i, fault in enumerate(faults):
        if i in stale:
            results.append((fault, "stale", 0.0))
            continue
        selectors = selectors_of(fault)
        key = tuple(selectors)
        if key not in baseline_ok:
            baseline_ok[key] = run_tests(build, selectors, args.jobs, log) == 0
            if not baseline_ok[key]:
                print(f"mutate: tests {key} fail on the unchanged tree; their faults are skipped")
        if not baseline_ok[key]:
            results.append((fault, "baseline fails", 0.0))
            continue
        path = os.path.join(src, fault["file"])
        with open(path, encoding="utf-8") as f:
            original = f.read()
        started = time.monotonic()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original.replace(fault["find"], fault["replace"], 1))
            targets = [prog for prog, _ in selectors]
            if run(["cmake", "--build", build, "-j", str(args.jobs), "--target", *targets],
                   log=log) != 0:
                verdict = "invalid"
            else:
                verdict = "caught" if run_tests(build, selectors, args.jobs, log) else "NOT caught"
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
            # The restored file must not look older than its object.
            os.utime(path, None)
        seconds = time.monotonic() - started
        results.append((fault, verdict, seconds))
        print(f"{verdict:>10}  [{fault['name']}] {fault['file']} ({seconds:.0f} s)", flush=True)

    print("\nPer module (caught / applied):")
    modules = OrderedDict()
    for fault, verdict, _ in results:
        m = modules.setdefault(module_of(fault["file"]), [0, 0])
        if verdict in ("caught", "NOT caught"):
            m[1] += 1
            m[0] += verdict == "caught"
    for module, (caught, applied) in sorted(modules.items()):
        print(f"  {module:28} {caught} / {applied}")
    caught = sum(m[0] for m in modules.values())
    applied = sum(m[1] for m in modules.values())
    print(f"  {'in all':28} {caught} / {applied}")
    missed = [f for f, v, _ in results if v == "NOT caught"]
    if missed:
        print("\nNot caught:")
        for fault in missed:
            print(f"  [{fault['name']}] {fault['file']}: {fault['failure']}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
