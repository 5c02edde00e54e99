#!/usr/bin/env python3
"""Samples what a process costs, from /proc, for the benchmark scripts.

  proc_sample.py snap PID          prints one JSON snapshot: CPU ticks (own and waited-for
                                   children), per thread CPU ticks and context switches,
                                   RSS, PSS and USS
  proc_sample.py diff A.json B.json WINDOW_S
                                   prints the window's figures as JSON: CPU s/hour, wake-ups
                                   per second (voluntary + involuntary context switches summed
                                   over threads), memory at the end, and per thread
"""
import json
import os
import sys


def stat_fields(path):
    text = open(path).read()
    # The name in parentheses may hold spaces: the fields after it are counted from its end.
    rest = text[text.rindex(")") + 2:].split()
    return rest  # rest[0] is field 3 (state)


def ticks(fields):
    # utime (14), stime (15), cutime (16), cstime (17)
    return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def status(path):
    values = {}
    for line in open(path):
        key, _, value = line.partition(":")
        values[key] = value.strip()
    return values


def kib(text):
    return int(text.split()[0]) if text else 0


def snap(pid):
    base = "/proc/%d" % pid
    own, children = ticks(stat_fields(base + "/stat"))
    threads = {}
    for tid in os.listdir(base + "/task"):
        try:
            t_own, _ = ticks(stat_fields("%s/task/%s/stat" % (base, tid)))
            st = status("%s/task/%s/status" % (base, tid))
            name = open("%s/task/%s/comm" % (base, tid)).read().strip()
        except OSError:
            continue  # the thread ended meanwhile
        threads[tid] = {"name": name, "ticks": t_own,
                        "switches": int(st.get("voluntary_ctxt_switches", 0)) +
                        int(st.get("nonvoluntary_ctxt_switches", 0))}
    st = status(base + "/status")
    rollup = {}
    try:
        for line in open(base + "/smaps_rollup"):
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                rollup[key] = kib(value)
    except OSError:
        pass
    return {"pid": pid, "ticks": own, "child_ticks": children, "threads": threads,
            "rss_kib": kib(st.get("VmRSS", "")), "hwm_kib": kib(st.get("VmHWM", "")),
            "pss_kib": rollup.get("Pss", 0),
            "uss_kib": rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0) +
            rollup.get("Private_Hugetlb", 0),
            "thread_count": int(st.get("Threads", "0"))}


def diff(a, b, window):
    tck = os.sysconf("SC_CLK_TCK")
    per_hour = 3600.0 / window
    threads = []
    for tid, end in b["threads"].items():
        start = a["threads"].get(tid, {"ticks": 0, "switches": 0})
        name = end["name"] + (" (main)" if tid == str(b["pid"]) else "")
        threads.append({"tid": tid, "name": name,
                        "cpu_s_per_hour": (end["ticks"] - start["ticks"]) / tck * per_hour,
                        "wakeups_per_s": (end["switches"] - start["switches"]) / window,
                        "new": tid not in a["threads"]})
    # Threads that ended in the window still count in the process's CPU ticks, not here.
    switches = sum(t["wakeups_per_s"] for t in threads)
    return {"cpu_s_per_hour": (b["ticks"] - a["ticks"]) / tck * per_hour,
            "child_cpu_s_per_hour": (b["child_ticks"] - a["child_ticks"]) / tck * per_hour,
            "wakeups_per_s": switches,
            "rss_mib": b["rss_kib"] / 1024, "pss_mib": b["pss_kib"] / 1024,
            "uss_mib": b["uss_kib"] / 1024, "hwm_mib": b["hwm_kib"] / 1024,
            "threads": sorted(threads, key=lambda t: -t["wakeups_per_s"]),
            "thread_count": b["thread_count"]}


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "snap":
        print(json.dumps(snap(int(sys.argv[2]))))
    elif len(sys.argv) == 5 and sys.argv[1] == "diff":
        a = json.load(open(sys.argv[2]))
        b = json.load(open(sys.argv[3]))
        print(json.dumps(diff(a, b, float(sys.argv[4]))))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
