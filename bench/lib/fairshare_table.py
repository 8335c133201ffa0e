"""Prints bench/overload.sh's fairshare runs as markdown: the heavy load (held, answered per
second beside wrk's rate on the same path, the connections it opened more at the cap, what
came after the close) and what the newcomer, the keep-alive client and the heavy client's
neighbour got on each path, every run, the medians and the targets.

    fairshare_table.py RUNS_JSONL [TARGET ...]

RUNS_JSONL: one {"target", "run", "result"} a line; the lines whose result's attack is
"fairshare" are read (result: bench/lib/fairshare.py's object, with "wrk": rate, p50_ms,
p99_ms, errors, non2xx of wrk's run beside it). TARGET: "ratio=0.8" (the load answered at least 0.8x wrk's rate),
"answered=0.95" (at least 95 % of each light client's tries answered 200), "PATH=MS" (its
p99 at most MS milliseconds), "kept=0" (the keep-alive client's connection closed by the
server at most that many times a run).
"""
import json
import statistics
import sys

from overload_table import held_notes, mib, ms


def median(values):
    known = [v for v in values if v is not None]
    return statistics.median(known) if known else None


def not_200(statuses):
    return sorted((s, n) for s, n in statuses.items() if s != "200")


def share(p):
    return p["ok"] / p["tries"] if p["tries"] else None


def client_cell(p):
    if not p["tries"]:
        return "no tries"
    return f"{p['ok']} of {p['tries']} ({100 * share(p):.0f} %); {ms(p['p50_ms'])} / {ms(p['p99_ms'])}"


def client_notes(p):
    notes = []
    if others := not_200(p["statuses"]):
        notes.append("answered " + ", ".join(f"{s}: {n}" for s, n in others))
    lost = {k: p[k] for k in ("reset", "closed", "timeout") if p[k]}
    if lost:
        notes.append(", ".join(f"{n} {k}" for k, n in lost.items()))
    return "; ".join(notes)


def check(met):
    return "n/a" if met is None else "ok" if met else "MISSED"


def main(path, *target_words):
    targets = dict(w.split("=", 1) for w in target_words)
    min_ratio = float(targets.pop("ratio", 0.8))
    min_share = float(targets.pop("answered", 0.95))
    max_closed = int(targets.pop("kept", 0))
    p99_limit = {p: float(v) for p, v in targets.items()}
    runs = [e for e in (json.loads(line) for line in open(path) if line.strip())
            if e["result"].get("attack") == "fairshare"]
    if not runs:
        return
    paths = list(runs[0]["result"]["newcomer"])

    print("| run | held to the end | load answered req/s (200s) | wrk 64 connections req/s (p50 / p99 ms) | ratio"
          " | after the close | RSS idle / peak MiB | notes |")
    print("|---|---|---|---|---|---|---|---|")
    for e in runs:
        r = e["result"]
        w = r.get("wrk", {})
        load = r["load"]
        ratio = load["rate"] / w["rate"] if w.get("rate") else None
        notes = []
        if others := not_200(load["statuses"]):
            notes.append("load answered " + ", ".join(f"{n:,} × {s}" for s, n in others))
        notes += held_notes(r)
        if more := r.get("more"):
            notes.append(f"opened {more['opened']:,} more during the hold ({more['closed_by_server']:,} closed by the"
                         f" server, {more['failed']:,} not connected)")
        if w.get("errors") or w.get("non2xx"):
            notes.append(f"wrk: {w['errors']} socket errors, {w['non2xx']} non-2xx")
        if r.get("exited"):
            notes.append("THE PROCESS EXITED")
        print(f"| {e['run']} | {r['held']:,} of {r['asked']:,} (opened in {r['open_seconds']} s)"
              f" | {load['rate']:,.0f} | {w.get('rate', 0):,.0f} ({ms(w.get('p50_ms'))} / {ms(w.get('p99_ms'))})"
              f" | {'n/a' if ratio is None else f'{ratio:.2f}x'}"
              f" | {load['after_close']:,} answered in {load['drain_seconds']} s"
              f" | {mib(r['rss_kb_idle'])} / {mib(r['rss_kb_peak'])} | {'; '.join(notes)} |")
    rate = median(e["result"]["load"]["rate"] for e in runs)
    wrk = median(e["result"].get("wrk", {}).get("rate") for e in runs)
    ratio = rate / wrk if wrk else None
    if len(runs) > 1:
        print(f"| median | | {rate:,.0f} | {wrk or 0:,.0f} | {'n/a' if ratio is None else f'{ratio:.2f}x'} | | | |")
    print(f"| target | | | | ≥ {min_ratio:g}x: {check(None if ratio is None else ratio >= min_ratio)} | | | |")
    print()

    print("| run | client | " + " | ".join(f"{p}: 200s of tries; p50 / p99 ms" for p in paths) + " | notes |")
    print("|---|---|" + "---|" * len(paths) + "---|")
    clients = [(key, name) for key, name in (("newcomer", "newcomer"), ("keepalive", "keep-alive"),
                                             ("neighbour", "neighbour")) if key in runs[0]["result"]]
    for e in runs:
        r = e["result"]
        for key, name in clients:
            notes = [f"{p}: {n}" for p in paths if (n := client_notes(r[key][p]))]
            if key == "keepalive" and r.get("keepalive_server_closed") is not None:
                notes.append(f"closed by the server {r['keepalive_server_closed']} times")
            if key == "keepalive" and r.get("keepalive_reconnects"):
                notes.append(f"reconnected {r['keepalive_reconnects']} times")
            print(f"| {e['run']} | {name} | " + " | ".join(client_cell(r[key][p]) for p in paths)
                  + f" | {'; '.join(notes)} |")
    for key, name in clients:
        cells = []
        for p in paths:
            each = [e["result"][key][p] for e in runs]
            s = median(share(x) for x in each)
            p50, p99 = median(x["p50_ms"] for x in each), median(x["p99_ms"] for x in each)
            verdicts = [f"answered {check(None if s is None else s >= min_share)}"]
            if p in p99_limit:
                verdicts.append(f"p99 {check(None if p99 is None else p99 <= p99_limit[p])}")
            share_text = "n/a" if s is None else f"{100 * s:.0f} %"
            cells.append(f"{share_text}; {ms(p50)} / {ms(p99)} ({', '.join(verdicts)})")
        label = "median" if len(runs) > 1 else "run 1"
        notes = ""
        closes = [e["result"].get("keepalive_server_closed") for e in runs]
        if key == "keepalive" and None not in closes:
            notes = (f"closed by the server {', '.join(map(str, closes))} times"
                     f" (≤ {max_closed} a run: {check(max(closes) <= max_closed)})")
        print(f"| {label} | {name} | " + " | ".join(cells) + f" | {notes} |")
    limits = [f"{p99_limit[p]:g} ms" if p in p99_limit else "n/a" for p in paths]
    print(f"| target | {'all' if len(clients) > 2 else 'both'} | "
          + " | ".join(f"≥ {100 * min_share:g} % answered; p99 ≤ {limit}" for limit in limits)
          + (f" | keep-alive closed by the server ≤ {max_closed} times a run |" if len(clients) > 2 else " | |"))


if __name__ == "__main__":
    main(*sys.argv[1:])
