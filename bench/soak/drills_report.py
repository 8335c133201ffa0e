#!/usr/bin/python3
"""Turns the probe's record and the drill timeline into one table per drill.

    drills_report.py RESULTS_DIR   (reads timeline.txt, probe.csv, node-calls.txt, notes.txt,
                                    wrk-*.txt and churn.txt there)
"""
import collections
import re
import sys
import time

out = sys.argv[1]
marks = collections.defaultdict(dict)
order = []
for line in open(f"{out}/timeline.txt"):
    name, event, t = line.split()
    if name not in marks:
        order.append(name)
    marks[name][event] = float(t)

answers = []
for line in open(f"{out}/probe.csv"):
    t, name, status, ms, note = line.rstrip("\n").split(",", 4)
    answers.append((float(t), name, int(status), int(ms), note))
probes = list(dict.fromkeys(a[1] for a in answers))
calls = [float(l.split()[0]) for l in open(f"{out}/node-calls.txt") if l.strip()]
# Server request log per second: (seconds of the day, kind, status) -> (count, slowest ms).
per_second = []
for line in open(f"{out}/requests-per-second.txt"):
    hms, kind, code, n, ms = line.split()
    h, m, sec = map(int, hms.split(":"))
    per_second.append((h * 3600 + m * 60 + sec, kind, int(code), int(n), int(ms)))


def of_day(t):
    lt = time.gmtime(t)
    return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec


notes = collections.defaultdict(list)
for line in open(f"{out}/notes.txt"):
    name, _, text = line.rstrip("\n").split(" ", 2)
    notes[name].append(text)

for drill in order:
    m = marks[drill]
    start, restore, end = m["start"], m["restore"], m["end"]
    fault = restore - start
    node_calls = sum(1 for c in calls if start <= c < restore)
    print(f"### {drill} (fault {fault:.0f} s, watched until {end - restore:.0f} s after it ended)\n")
    for text in notes.get(drill, []):
        print(f"- {text}")
    if fault > 0:
        print(f"- node calls during the fault: {node_calls} ({node_calls * 60 / fault:.0f} a minute)")
    print()
    for kind in ("other", "track1"):
        rows = [r for r in per_second if r[1] == kind and of_day(start) <= r[0] <= of_day(end)]
        counts = collections.Counter()
        for r in rows:
            counts[r[2]] += r[3]
        slowest = max((r[4] for r in rows), default=0)
        label = "track-1 requests" if kind == "track1" else "all other requests"
        print(f"- server log, {label}: " + " ".join(f"{k}×{v}" for k, v in sorted(counts.items())) +
              f"; slowest {slowest} ms")
    print()
    print("| probe | answers | statuses | slowest ms | first failure after start | last failure after the fault ended | sample failure |")
    print("|---|---|---|---|---|---|---|")
    for probe in probes:
        seen = [a for a in answers if a[1] == probe and start <= a[0] - a[3] / 1000 and a[0] <= end]
        if not seen:
            continue
        counts = collections.Counter(a[2] for a in seen)
        bad = [a for a in seen if a[2] != 200]
        first = f"{bad[0][0] - start:.1f} s" if bad else "-"
        after = [a for a in bad if a[0] >= restore]
        last = f"{after[-1][0] - restore:.1f} s" if after else ("none after" if bad else "-")
        sample = bad[0][4][:70] if bad else ""
        status_text = " ".join(f"{k}×{v}" for k, v in sorted(counts.items()))
        print(f"| {probe} | {len(seen)} | {status_text} | {max(a[3] for a in seen)} | {first} | {last} | {sample} |")
    print()

print("### Background load over the whole run\n")
for name in ("wrk-mixed.txt", "wrk-track1.txt", "churn.txt"):
    text = open(f"{out}/{name}").read()
    lines = [l for l in text.splitlines() if re.match(r"(status counts|socket errors|latency ms|churn|5xx body)", l)]
    print(f"- {name}: " + "; ".join(lines))
print()
for text in notes.get("end", []):
    print(f"- {text}")
