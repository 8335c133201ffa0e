"""Prints bench/overload.sh's results as markdown: one row per load, target and run (what it
held, what the prober got, the resident memory idle, at the peak and after the close), and
a median row where a load ran more than once.

    overload_table.py RUNS_JSONL [ATTACK=description ...]

RUNS_JSONL: one {"target", "run", "result"} a line, result being bench/lib/overload.py's object
(the fairshare load's lines are left to bench/lib/fairshare_table.py).
"""
import json
import statistics
import sys


def mib(kb):
    return f"{kb / 1024:,.0f}"


def delta(kb, idle):
    return f"{mib(kb)} (+{mib(kb - idle)})" if kb is not None else ""


def ms(value):
    return "n/a" if value is None else f"{value:.1f}" if value < 100 else f"{value:,.0f}"


def held_notes(r):
    """What became of the load's connections that were not held to the end."""
    notes = []
    if r.get("peer_replies"):
        notes.append("closed with " + ", ".join(f"{n:,} × {s}" for s, n in sorted(r["peer_replies"].items())))
    lost = {k: v for k, v in r["ended"].items() if k != "holding"}
    if lost:
        notes.append("not held: " + ", ".join(f"{v:,} {k}" for k, v in sorted(lost.items())))
    return notes


def row(attack, target, run, r):
    p = r["probes"]
    tried = p["answered"] + p["reset"] + p["closed"] + p["timeout"]
    notes = held_notes(r)
    statuses = p.get("statuses", {})
    if statuses:
        notes.append("prober statuses " + ", ".join(f"{s}: {n}" for s, n in sorted(statuses.items())))
    if r.get("probe_after"):
        a = r["probe_after"]
        notes.append(f"a probe after: {a['outcome']} {a['status'] or ''} in {ms(a['ms'])} ms".replace("  ", " "))
    if r.get("exited"):
        notes.append("THE PROCESS EXITED")
    idle = r["rss_kb_idle"]
    cells = [attack, target, str(run), f"{r['held']:,} of {r['asked']:,} (opened in {r['open_seconds']} s)",
             f"{p['answered']} / {p['reset'] + p['closed']} / {p['timeout']} of {tried}",
             f"{ms(p['p50_ms'])} / {ms(p['p99_ms'])}", mib(idle), delta(r["rss_kb_peak"], idle),
             delta(r["rss_kb_after"], idle) if r["rss_kb_after"] is not None else "", "; ".join(notes)]
    return "| " + " | ".join(cells) + " |"


def main(path, *descriptions):
    # The fairshare load has a table of its own (bench/lib/fairshare_table.py).
    runs = [e for e in (json.loads(line) for line in open(path) if line.strip())
            if e["result"].get("attack") != "fairshare"]
    if not runs:
        return
    described = dict(d.split("=", 1) for d in descriptions)
    print("| load | target | run | held to the end | newcomers answered / reset or closed / unanswered"
          " | answered p50 / p99 ms | RSS idle MiB | peak MiB (+ over idle) | after the close MiB (+) | notes |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    groups = {}
    for entry in runs:
        groups.setdefault((entry["result"]["attack"], entry["target"]), []).append(entry)
    for (attack, target), entries in groups.items():
        for entry in entries:
            print(row(attack, target, entry["run"], entry["result"]))
        if len(entries) > 1:
            rs = [e["result"] for e in entries]
            held = statistics.median(r["held"] for r in rs)
            peak = statistics.median(r["rss_kb_peak"] - r["rss_kb_idle"] for r in rs)
            answered = statistics.median(r["probes"]["answered"] for r in rs)
            print(f"| {attack} | {target} | median | {held:,.0f} | {answered:.0f} answered | | | +{mib(peak)} | | |")
    print()
    for attack, text in described.items():
        print(f"- {attack}: {text}")


if __name__ == "__main__":
    main(*sys.argv[1:])
