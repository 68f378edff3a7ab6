#!/usr/bin/python3
"""Turns the runs recorded by run.sh into results.md and chart.png.

Usage: report.py RUNS.tsv DATADIR RESULTSDIR --scale F --growth-scale G
                 [--memory-data DIR --memory-scale M]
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
    "W6": "wide",
    "W7": "skewed key",
    "W8": "star",
}
GROWTH = "W1 x4"
MEMORY_FIGURES = {
    "cross-20k": "cross product of one-attribute tables",
    "fold-16k": "one table name listed once per one-row block",
}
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

# The goals: natjoin's time at most this fraction of DuckDB's (2 threads) on
# each workload, at most FLOOR_GOAL times the `cat` floor's, W1 x4 at most
# GROWTH_GOAL times W1; peak memory at most PEAK_GOALS MiB.
DUCKDB_GOALS = {w: 0.2 if w == "W3" else 0.4 for w in WORKLOADS}
FLOOR_GOAL = 8
GROWTH_GOAL = 4.5
PEAK_GOALS = {"W1": 80, "cross-20k": 64, "fold-16k": 128}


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

    def skipped(self):
        return next((p for p in self.problems if p.startswith("skipped")),
                    None)

    def time(self):
        return statistics.median(self.seconds)

    def peak_mib(self):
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


def describe(data, workload):
    """Table sizes, input size and result rows of a workload."""
    directory = os.path.join(data, workload)
    with open(os.path.join(directory, "sizes")) as f:
        sizes = f.read().strip()
    mb = os.path.getsize(os.path.join(directory, "input.txt")) / 1e6
    with open(os.path.join(directory, "rows")) as f:
        result = int(f.read())
    return f"{sizes}, {mb:.3g} MB in, {result:,} out"


def cell(result, value):
    if result is None:
        return ""
    if result.skipped():
        return "skipped"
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


def verdict(value, goal):
    if value is None:
        return "not measured"
    return "met" if value <= goal else "**missed**"


def number(value, digits):
    return "n/a" if value is None else f"{value:.{digits}f}"


def closest_peer(results, workload):
    """The peer nearest to natjoin: the one whose time natjoin's is the
    largest fraction of, with that fraction."""
    known = {p: ratio(results, workload, "natjoin", p) for p in PEERS}
    known = {p: f for p, f in known.items() if f is not None}
    if not known:
        return "n/a"
    closest = max(known, key=known.get)
    return f"{TOOLS[closest]}: {known[closest]:.2f}"


def time_goals(results):
    """Per workload, natjoin's time over DuckDB's and over the floor's."""
    duckdb = TOOLS["duckdb"]
    lines = [f"| workload | natjoin / {duckdb} | goal | natjoin / `cat` floor "
             "| goal | closest peer | verdict |", "|---" * 7 + "|"]
    for w, goal in DUCKDB_GOALS.items():
        duck = ratio(results, w, "natjoin", "duckdb")
        floor = ratio(results, w, "natjoin", "floor")
        verdicts = {verdict(duck, goal), verdict(floor, FLOOR_GOAL)}
        worst = next((v for v in ("**missed**", "not measured")
                      if v in verdicts), "met")
        lines.append(f"| {w} | {number(duck, 2)} | <= {goal} | "
                     f"{number(floor, 1)} | <= {FLOOR_GOAL} | "
                     f"{closest_peer(results, w)} | {worst} |")
    return "\n".join(lines)


def peak_goal(results, workload, goal):
    r = results.get((workload, "natjoin"))
    if r is None:
        return (f"- peak memory on {workload}: not measured "
                "(`bench/peers/run.sh --memory`)")
    if r.skipped():
        return f"- peak memory on {workload}: {r.skipped()}"
    peak = r.peak_mib() if r.ok() else None
    return (f"- peak memory on {workload}: {number(peak, 0)} MiB "
            f"(goal <= {goal} MiB): {verdict(peak, goal)}")


def targets(results):
    """The performance goals, each with the numbers that decide it."""
    big, small = results.get((GROWTH, "natjoin")), results.get(("W1", "natjoin"))
    growth = (big.time() / small.time()
              if big and small and big.ok() and small.ok() else None)
    lines = [time_goals(results), "",
             f"- growth: `{GROWTH}` takes {number(growth, 2)} times as long as "
             f"W1 (goal <= {GROWTH_GOAL}): {verdict(growth, GROWTH_GOAL)}"]
    lines += [peak_goal(results, w, goal) for w, goal in PEAK_GOALS.items()]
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
    fig, ax = plt.subplots(figsize=(13, 5))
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
    parser.add_argument("--memory-data")
    parser.add_argument("--memory-scale", default="1")
    args = parser.parse_args()
    results = read_runs(args.runs)
    memory = [m for m in MEMORY_FIGURES if (m, "natjoin") in results]
    workloads = list(WORKLOADS) + [GROWTH] + memory
    runs = max(len(r.seconds) for r in results.values())
    sizes = "\n".join(
        [f"- {w} {WORKLOADS[w]}: {describe(args.data, w)}" for w in WORKLOADS] +
        [f"- {m}, {MEMORY_FIGURES[m]}: {describe(args.memory_data, m)}"
         for m in memory])
    intro = " ".join([
        f"Tables at {args.scale} times the default sizes;",
        f"`{GROWTH}` is W1 at {args.growth_scale} times them.",
        "Every tool reads the tables, joins them and writes the whole result",
        "to a file; the `cat` floor copies natjoin's input and its expected",
        f"result into the output file. Medians of {runs} runs (fewer for",
        "SQLite, Miller and pandas); natjoin's output is checked byte for",
        "byte, the peers' by row count.",
    ])
    if memory:
        intro += (f" The memory figures ({', '.join(memory)}) are natjoin's "
                  f"alone, at {args.memory_scale} times their size; its "
                  "output is checked by its MD5 digest.")
    text = f"""# natjoin and its peers

{machine()}; {datetime.date.today().isoformat()}.

{intro}

{sizes}

## Wall time (s)

{table(results, workloads, lambda r: f"{r.time():.3f}")}

## Peak memory (MiB, the largest single process of the command)

{table(results, workloads, lambda r: f"{r.peak_mib():.0f}")}

## Goals

{targets(results)}

## Failed, wrong or skipped runs

{problems(results)}

![median wall time per workload and tool](chart.png)
"""
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    chart(results, os.path.join(args.out, "chart.png"))


if __name__ == "__main__":
    main()
