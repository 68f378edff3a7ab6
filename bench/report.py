#!/usr/bin/python3
"""Turns the runs recorded by run.sh into results.md and chart.png.

Usage: report.py RUNS.tsv DATADIR RESULTSDIR --scale F --growth-scale G
RUNS.tsv has one line per run: workload, tool, seconds, peak kB, check.
"""

import argparse
import datetime
import os
import platform
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

WORKLOADS = {
    "W1": "key join",
    "W2": "fan-out",
    "W3": "cross product",
    "W4": "three-way chain",
    "W5": "two-attribute key",
}
GROWTH = "W1 x4"
TOOLS = {
    "natjoin": "natjoin",
    "floor": "`cat` floor",
    "duckdb": f"DuckDB {os.cpu_count()} threads",
    "duckdb-1t": "DuckDB 1 thread",
    "sort+join": "sort + join",
    "sqlite": "SQLite",
    "miller": "Miller",
    "pandas": "pandas",
}
PEERS = ["duckdb", "duckdb-1t", "sort+join", "sqlite", "miller", "pandas"]


class Result:
    """The runs of one tool on one workload."""

    def __init__(self):
        self.seconds = []
        self.peak_kb = []
        self.problems = set()

    def add(self, seconds, peak_kb, check):
        if check == "ok":
            self.seconds.append(float(seconds))
            self.peak_kb.append(int(peak_kb))
        else:
            self.problems.add(check)

    def ok(self):
        return not self.problems and self.seconds

    def time(self):
        return statistics.median(self.seconds)

    def peak_mb(self):
        return statistics.median(self.peak_kb) / 1024


def read_runs(path):
    results = {}
    with open(path) as f:
        for line in f:
            workload, tool, seconds, peak_kb, check = line.rstrip("\n").split("\t")
            results.setdefault((workload, tool), Result()).add(
                seconds, peak_kb, check)
    return results


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        kb = int(f.readline().split()[1])
    return (f"{os.cpu_count()} cores ({model}), {kb / 2**20:.0f} GiB memory, "
            f"Linux {platform.release()}")


def line_count(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


def describe(data, workload):
    """Table sizes, input size and result rows of a workload."""
    directory = os.path.join(data, workload)
    tables = sorted(t for t in os.listdir(directory) if t.endswith(".csv"))
    rows = " x ".join(f"{line_count(os.path.join(directory, t)) - 1:,}"
                      for t in tables)
    mb = os.path.getsize(os.path.join(directory, "input.txt")) / 1e6
    with open(os.path.join(directory, "rows")) as f:
        result = int(f.read())
    return f"{rows} rows, {mb:.3g} MB in, {result:,} out"


def cell(result, value):
    if result is None:
        return ""
    if not result.ok():
        return "failed" if any(p.startswith("failed") for p in result.problems) \
            else "wrong"
    return value(result)


def table(results, workloads, value):
    head = "| workload | " + " | ".join(TOOLS.values()) + " |"
    lines = [head, "|---" * (len(TOOLS) + 1) + "|"]
    for w in workloads:
        cells = [cell(results.get((w, t)), value) for t in TOOLS]
        lines.append(f"| {w} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def ratio(results, workload, tool, other):
    a, b = results.get((workload, tool)), results.get((workload, other))
    if a is None or b is None or not a.ok() or not b.ok():
        return None
    return a.time() / b.time()


def verdict(ok):
    return "met" if ok else "**missed**"


def fraction(results, workload, tool):
    """natjoin's median time over `tool`'s on `workload`, or None."""
    return ratio(results, workload, "natjoin", tool)


def targets(results):
    """The performance goals, each with the numbers that decide it."""
    lines = []
    for w in WORKLOADS:
        known = {p: fraction(results, w, p) for p in PEERS}
        known = {p: f for p, f in known.items() if f is not None}
        if not known:
            continue
        closest = max(known, key=known.get)
        text = (f"{w}: natjoin takes {known[closest]:.2f} of the time of its "
                f"closest peer ({TOOLS[closest]})")
        goals = [known[closest] < 1]
        if w != "W3":
            duck = fraction(results, w, "duckdb") or float("inf")
            sort_join = fraction(results, w, "sort+join") or float("inf")
            floor = fraction(results, w, "floor") or float("inf")
            text += (f", {duck:.2f} of DuckDB's, {sort_join:.2f} of sort + "
                     f"join's, {floor:.1f} times the floor's")
            goals += [duck <= 0.5, sort_join <= 1, floor <= 10]
        lines.append(f"- {text}: {verdict(all(goals))}")
    big, small = results.get((GROWTH, "natjoin")), results.get(("W1", "natjoin"))
    if big and small and big.ok() and small.ok():
        growth = big.time() / small.time()
        lines.append(f"- growth: `{GROWTH}` takes {growth:.2f} times as long "
                     f"as W1: {verdict(growth <= 4.5)}")
    if small and small.ok():
        lines.append(f"- peak memory on W1: {small.peak_mb():.0f} MB: "
                     f"{verdict(small.peak_mb() <= 300)}")
    return "\n".join(lines)


def problems(results):
    lines = []
    for (w, t), r in sorted(results.items()):
        for p in sorted(r.problems):
            lines.append(f"- {w}, {TOOLS[t]}: {p}")
    return "\n".join(lines) or "none"


def chart(results, path):
    workloads = [w for w in WORKLOADS if any((w, t) in results for t in TOOLS)]
    width = 0.8 / len(TOOLS)
    fig, ax = plt.subplots(figsize=(10, 5))
    for i, (tool, label) in enumerate(TOOLS.items()):
        xs, ys = [], []
        for k, w in enumerate(workloads):
            r = results.get((w, tool))
            if r is not None and r.ok():
                xs.append(k + (i - len(TOOLS) / 2 + 0.5) * width)
                ys.append(r.time())
        ax.bar(xs, ys, width, label=label.replace("`", ""))
    ax.set_yscale("log")
    ax.set_ylabel("median wall time (s, log scale)")
    ax.set_xticks(range(len(workloads)))
    ax.set_xticklabels([f"{w}\n{WORKLOADS[w]}" for w in workloads])
    ax.grid(axis="y", which="both", alpha=0.3)
    ax.legend(ncol=len(TOOLS), fontsize="small", loc="upper center",
              bbox_to_anchor=(0.5, -0.12))
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("runs")
    parser.add_argument("data")
    parser.add_argument("out")
    parser.add_argument("--scale", default="1")
    parser.add_argument("--growth-scale", default="4")
    args = parser.parse_args()
    results = read_runs(args.runs)
    workloads = list(WORKLOADS) + [GROWTH]
    runs = max(len(r.seconds) for r in results.values())
    sizes = "\n".join(f"- {w} {WORKLOADS[w]}: {describe(args.data, w)}"
                      for w in WORKLOADS)
    intro = " ".join([
        f"Tables at {args.scale} times the default sizes;",
        f"`{GROWTH}` is W1 at {args.growth_scale} times them.",
        "Every tool reads the tables, joins them and writes the whole result",
        "to a file; the `cat` floor copies natjoin's input and its expected",
        f"result into the output file. Medians of {runs} runs (fewer for",
        "SQLite, Miller and pandas); natjoin's output is checked byte for",
        "byte, the peers' by row count.",
    ])
    text = f"""# natjoin and its peers

{machine()}; {datetime.date.today().isoformat()}.

{intro}

{sizes}

## Wall time (s)

{table(results, workloads, lambda r: f"{r.time():.3f}")}

## Peak memory (MB, the largest single process of the command)

{table(results, workloads, lambda r: f"{r.peak_mb():.0f}")}

## Goals

{targets(results)}

## Failed or wrong runs

{problems(results)}

![median wall time per workload and tool](chart.png)
"""
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    chart(results, os.path.join(args.out, "chart.png"))


if __name__ == "__main__":
    main()
