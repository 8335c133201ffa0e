"""Prints a load test's results as markdown: one row per endpoint and yardstick (every run's
rate, the medians, p50/p99 and the ratio of medians), then every run of every series.

    results.py RUNS_TSV ROWS_TSV

RUNS_TSV: series, req/s, p50 ms, p99 ms, socket errors, non-2xx replies, note (one run a line).
ROWS_TSV: endpoint, API series, yardstick name, yardstick series, target (see bench/lib/measure.sh).
"""
import math
import statistics
import sys


def read_tsv(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def load_runs(path):
    runs = {}
    for series, rate, p50, p99, errors, non2xx, *note in read_tsv(path):
        runs.setdefault(series, []).append({
            "rate": float(rate), "p50": float(p50), "p99": float(p99),
            "errors": int(errors), "non2xx": int(non2xx), "note": note[0] if note else "",
        })
    return runs


def rate_text(value):
    return f"{value:,.0f}"


def ms_text(value):
    if math.isnan(value):
        return "n/a"
    return f"{value:.2f}" if value < 10 else f"{value:.1f}" if value < 100 else f"{value:.0f}"


def median_known(values):
    known = [v for v in values if not math.isnan(v)]
    return statistics.median(known) if known else math.nan


class Side:
    def __init__(self, runs, non2xx_expected):
        self.runs = runs
        self.median = statistics.median(r["rate"] for r in runs) if runs else 0
        self.p50 = median_known(r["p50"] for r in runs)
        self.p99 = median_known(r["p99"] for r in runs)
        self.faults = sum(r["errors"] + (0 if non2xx_expected else r["non2xx"]) for r in runs)

    def cells(self):
        if not self.runs:
            return ["not measured", "", ""]
        return [", ".join(rate_text(r["rate"]) for r in self.runs), rate_text(self.median),
                f"{ms_text(self.p50)} / {ms_text(self.p99)} ms"]


def verdict(target, api, yard, ratio):
    words = target.split()
    checks = []
    for word in words:
        name, _, value = word.partition("=")
        if name == "min":
            checks.append((f"≥ {float(value):g}x", ratio >= float(value)))
        elif name == "p99":
            known = not math.isnan(api.p99) and not math.isnan(yard.p99)
            checks.append((f"p99 ≤ {float(value):g}x", api.p99 <= float(value) * yard.p99 if known else None))
    text = ", ".join(f"{label} {'n/a' if met is None else 'ok' if met else 'MISSED'}" for label, met in checks)
    faults = api.faults + yard.faults
    if faults:
        text += f"{'; ' if text else ''}{faults:,} socket errors, failed transactions or unexpected non-2xx (see runs)"
    return text


def main(runs_path, rows_path):
    runs = load_runs(runs_path)
    print("| endpoint | API req/s (runs) | median | p50 / p99 | yardstick | yardstick req/s (runs) | median"
          " | p50 / p99 | ratio | target |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for endpoint, api_series, yard_name, yard_series, target in read_tsv(rows_path):
        non2xx_expected = "non2xx" in target.split()
        api = Side(runs.get(api_series, []), non2xx_expected)
        yard = Side(runs.get(yard_series, []), non2xx_expected)
        ratio = api.median / yard.median if yard.median else 0
        cells = [endpoint, *api.cells(), yard_name, *yard.cells(), f"{ratio:.2f}x",
                 verdict(target, api, yard, ratio)]
        print("| " + " | ".join(cells) + " |")
    print()
    print("Every run (req/s, p50 / p99 ms; errors are socket errors or failed transactions):")
    print()
    print("| series | runs | errors | non-2xx | notes |")
    print("|---|---|---|---|---|")
    for series, series_runs in runs.items():
        each = ", ".join(f"{rate_text(r['rate'])} ({ms_text(r['p50'])} / {ms_text(r['p99'])})" for r in series_runs)
        errors = ", ".join(str(r["errors"]) for r in series_runs)
        non2xx = ", ".join(str(r["non2xx"]) for r in series_runs)
        notes = "; ".join(r["note"] for r in series_runs if r["note"])
        print(f"| {series} | {each} | {errors} | {non2xx} | {notes} |")


if __name__ == "__main__":
    main(*sys.argv[1:3])
