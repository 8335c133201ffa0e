"""Prints bench/clients.sh's table as markdown: for every path and pool, one row per
connection count with every run's rate, the median and its ratio to the same path's median
at the first count, and the same for PostgreSQL's cores; the server's cores beside them, and
the CPU time each spent a request (median cores over median rate): what the rate moves with
once the CPUs are all busy.

    clients_table.py RUNS_TSV CPU_TSV BASE_CONNECTIONS

RUNS_TSV: bench/lib/measure.sh's runs (series "PATH poolN cM", req/s, p50, p99, errors,
non-2xx, note). CPU_TSV: series, PostgreSQL cores, server cores (one run a line, in the
order of RUNS_TSV's).
"""
import statistics
import sys

from results import load_runs, ms_text, rate_text, read_tsv

PATHS = {
    "address": "GET /api/v1/addresses/138/{random address}",
    "blocks": "GET /api/v1/blocks (page 1)",
    "block": "GET /api/v1/blocks/138/{random n}",
}
# Each count above the first answers at no less than this share of the first's rate; at
# CPU_AT connections PostgreSQL works at no less than this share of its CPU at the first.
MIN_RATE = 0.95
MIN_CPU = 0.95
CPU_AT = 2000


def main(runs_path, cpu_path, base):
    runs = load_runs(runs_path)
    cpu = {}
    for series, pg, api in read_tsv(cpu_path):
        cpu.setdefault(series, []).append((float(pg), float(api)))

    cells = {}  # (path, pool) -> [connections]
    for series in runs:
        path, pool, conns = series.split()
        cells.setdefault((path, pool), []).append(int(conns[1:]))

    print("| path | pool | connections | req/s (runs) | median | ratio to "
          f"{int(base):,} | p50 / p99 | errors, non-2xx | PostgreSQL cores (runs) | median | ratio to {int(base):,}"
          " | server cores (median) | CPU a request, PostgreSQL / server | target |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (path, pool), counts in cells.items():
        base_series = f"{path} {pool} c{base}"
        base_rate = statistics.median(r["rate"] for r in runs[base_series])
        base_pg = statistics.median(pg for pg, _ in cpu[base_series])
        for conns in sorted(counts):
            series = f"{path} {pool} c{conns}"
            rs = runs[series]
            rate = statistics.median(r["rate"] for r in rs)
            pgs = [pg for pg, _ in cpu[series]]
            pg = statistics.median(pgs)
            api = statistics.median(a for _, a in cpu[series])
            checks = []
            if conns != int(base):
                checks.append(f"req/s ≥ {MIN_RATE}x {'ok' if rate >= MIN_RATE * base_rate else 'MISSED'}")
            if conns == CPU_AT:
                checks.append(f"CPU ≥ {MIN_CPU}x {'ok' if pg >= MIN_CPU * base_pg else 'MISSED'}")
            row = [
                PATHS.get(path, path), pool.removeprefix("pool"), f"{conns:,}",
                ", ".join(rate_text(r["rate"]) for r in rs), rate_text(rate), f"{rate / base_rate:.2f}x",
                f"{ms_text(statistics.median(r['p50'] for r in rs))} / {ms_text(statistics.median(r['p99'] for r in rs))} ms",
                f"{sum(r['errors'] for r in rs):,}, {sum(r['non2xx'] for r in rs):,}",
                ", ".join(f"{v:.2f}" for v in pgs), f"{pg:.2f}", f"{pg / base_pg:.2f}x", f"{api:.2f}",
                f"{pg / rate * 1e6:.0f} / {api / rate * 1e6:.0f} µs" if rate else "–",
                ", ".join(checks),
            ]
            print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main(*sys.argv[1:4])
