#!/usr/bin/env python3
"""Fails when an include line of src/ points to a higher layer, or from one feature folder
into another.

Layers, lowest first: 1 foundation base, 2 model, 3 services, 4 features, 5 entry module.

usage: check_layers.py SRC_DIR BASE_NAME...      check the tree
       check_layers.py --self-test BASE_NAME...  check that violations are caught
"""
import os
import re
import sys
import tempfile

FEATURES = {"mainApp", "mq", "patchService", "redhat", "centos", "mac", "cmdb", "metering",
            "asset", "upgrade", "rdp"}
# Folders of foundation/ that hold base helpers, each its own library.
BASE_FOLDERS = {"versions"}
LAYER_NAMES = {1: "foundation base", 2: "model", 3: "services", 4: "feature", 5: "entry module"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(rel, base_names):
    """(layer, feature folder or None) of a path relative to src/, or None outside layers."""
    parts = rel.split("/")
    if parts[0] == "agent_service.cpp" or parts[0] == "agent_service":
        return 5, None
    if parts[0] == "model":
        return 2, None
    if parts[0] == "foundation":
        if len(parts) == 2 and os.path.splitext(parts[1])[0] in base_names:
            return 1, None
        if len(parts) == 3 and parts[1] in BASE_FOLDERS:
            return 1, None
        return 3, None
    if parts[0] == "discovery":
        return 3, None
    if parts[0] in FEATURES:
        return 4, parts[0]
    return None


def check(src, base_names):
    problems = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            here = layer_of(rel, base_names)
            if here is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    there = layer_of(target, base_names)
                    if there is None:
                        continue
                    if there[0] > here[0]:
                        problems.append(f"{rel}:{number}: {LAYER_NAMES[here[0]]} includes "
                                        f"{LAYER_NAMES[there[0]]} header {target}")
                    elif here[0] == 4 and there[0] == 4 and here[1] != there[1]:
                        problems.append(f"{rel}:{number}: feature {here[1]} includes feature "
                                        f"{there[1]} header {target} (use a hook)")
    return problems


def self_test(base_names):
    cases = [
        ("foundation/scheduler.cpp", '#include "mainApp/command_manager.hpp"', True),
        ("foundation/scheduler.cpp", '#include "foundation/rest_client.hpp"', True),
        ("model/agent.hpp", '#include "foundation/config.hpp"', True),
        ("cmdb/cmdb.cpp", '#include "metering/metering.hpp"', True),
        ("foundation/rest_client.cpp", '#include "agent_service/startup.hpp"', True),
        ("foundation/rest_client.cpp", '#include "foundation/scheduler.hpp"', False),
        ("cmdb/cmdb.cpp", '#include "cmdb/cmdb_files.hpp"', False),
        ("foundation/versions/rpm_version.cpp", '#include "foundation/config.hpp"', True),
        ("centos/centos_repo_service.cpp", '#include "foundation/versions/rpm_version.hpp"', False),
        ("agent_service/wiring.cpp", '#include "cmdb/cmdb.hpp"', False),
    ]
    failures = 0
    for rel, line, bad in cases:
        with tempfile.TemporaryDirectory() as src:
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), "w") as f:
                f.write(line + "\n")
            found = bool(check(src, base_names))
            if found != bad:
                print(f"self-test: {rel} with {line}: expected "
                      f"{'a violation' if bad else 'none'}")
                failures += 1
    return failures


def main(argv):
    if len(argv) >= 2 and argv[1] == "--self-test":
        failures = self_test(set(argv[2:]))
        print("1 passed, 0 failed" if not failures else "0 passed, 1 failed")
        return 1 if failures else 0
    src, base_names = argv[1], set(argv[2:])
    problems = check(src, base_names)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) point the wrong way")
        return 1
    print("every include points to the same or a lower layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
