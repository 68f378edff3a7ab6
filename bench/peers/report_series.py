#!/usr/bin/python3
"""Turns the runs of run.sh's scale series into scale.md and scale.png, and
those of its memory-limited series into memory-limited.md.

Usage:
  report_series.py scale RUNS.tsv WORKLOADS.tsv RESULTSDIR
      RUNS.tsv has one line per run: workload, tool, seconds, peak kB,
      check; WORKLOADS.tsv one line per workload: name, shape (W1, W2 or
      W4), rows of its largest table, directory.
  report_series.py memory-limited RUNS.tsv RESULTSDIR --cgroup-mib M
                   --vmem-kb K
      RUNS.tsv has one line per run: workload, mode (cgroup, ulimit or
      unlimited), seconds, peak kB, the cgroup's peak bytes (- without
      one), exit status, check.
"""

import argparse
import datetime
import os
import statistics

import report
from report import Result, machine, number, read_runs, verdict

plt = report.plt

SHAPES = {w: report.WORKLOADS[w] for w in ("W1", "W2", "W4")}
TOOLS = {
    "natjoin": "natjoin",
    "duckdb-2t": "DuckDB 2 threads",
    "sort+join": "sort + join",
}
MARKERS = {"W2": "s", "W4": "^"}

# The goals: natjoin's time per result row on W1 at 16 times the smallest
# size at most GROWTH_GOAL times that at the smallest, and its time at most
# DUCKDB_GOAL of DuckDB's on every workload.
GROWTH_FACTOR = 16
GROWTH_GOAL = 1.25
DUCKDB_GOAL = 0.5

# The goals under a memory limit, against the unlimited runs: the output
# byte-identical, the time at most LIMITED_TIME_GOAL times, the peak under
# the limit.
LIMITED_TIME_GOAL = 2


class Workload:
    """One workload of the scale series, as run.sh lists them."""

    def __init__(self, name, shape, rows, directory):
        self.name = name
        self.shape = shape
        self.rows = int(rows)
        self.directory = directory

    def made(self):
        return os.path.exists(os.path.join(self.directory, "rows"))

    def result_rows(self):
        with open(os.path.join(self.directory, "rows")) as f:
            return int(f.read())

    def describe(self):
        return report.describe(*os.path.split(self.directory))


def read_workloads(path):
    with open(path) as f:
        return [Workload(*line.rstrip("\n").split("\t")) for line in f]


def ns_per_row(result, workload):
    return result.time() * 1e9 / workload.result_rows()


def scale_table(results, workloads, value):
    """One line per workload, one column per tool: value(result, workload)
    of each tool's runs."""
    lines = ["| workload | " + " | ".join(TOOLS.values()) + " |",
             "|---" * (len(TOOLS) + 1) + "|"]
    for w in workloads:
        cells = [report.cell(results.get((w.name, t)),
                             lambda r: value(r, w)) for t in TOOLS]
        lines.append(f"| {w.name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def natjoin_ns(results, workload):
    r = results.get((workload.name, "natjoin"))
    return ns_per_row(r, workload) if r and r.ok() else None


def growth_goal(results, workloads):
    keys = sorted((w for w in workloads if w.shape == "W1"),
                  key=lambda w: w.rows)
    small = keys[0]
    large = next((w for w in keys if w.rows == GROWTH_FACTOR * small.rows),
                 None)
    if large is None:
        return (f"| natjoin time per result row on W1 at {GROWTH_FACTOR} "
                f"times the rows of {small.name} <= {GROWTH_GOAL}x that on "
                f"{small.name} | no such workload | not measured |")
    a, b = natjoin_ns(results, large), natjoin_ns(results, small)
    growth = a / b if a is not None and b is not None else None
    return (f"| natjoin time per result row on {large.name} <= "
            f"{GROWTH_GOAL}x that on {small.name} | {number(growth, 2)}x "
            f"({number(a, 0)} ns against {number(b, 0)} ns) | "
            f"{verdict(growth, GROWTH_GOAL)} |")


def scale_goals(results, workloads):
    lines = ["| goal | measured | verdict |", "|---|---|---|",
             growth_goal(results, workloads)]
    for w in workloads:
        fraction = report.ratio(results, w.name, "natjoin", "duckdb-2t")
        lines.append(f"| natjoin <= {DUCKDB_GOAL} of DuckDB's time "
                     f"(2 threads) on {w.name} | {number(fraction, 2)} | "
                     f"{verdict(fraction, DUCKDB_GOAL)} |")
    return "\n".join(lines)


def problems(results):
    lines = [f"- {w}, {TOOLS[t]}: {p}"
             for (w, t), r in results.items() for p in sorted(r.problems)]
    return "\n".join(lines) or "none"


def scale_chart(results, workloads, path):
    fig, ax = plt.subplots(figsize=(9, 5))
    for k, (tool, label) in enumerate(TOOLS.items()):
        color = f"C{k}"
        points = [(w.rows, ns_per_row(results[w.name, tool], w))
                  for w in workloads
                  if w.shape == "W1" and results[w.name, tool].ok()]
        if points:
            ax.plot(*zip(*points), marker="o", color=color,
                    label=f"{label}, W1 key join")
        for w in workloads:
            r = results[w.name, tool]
            if w.shape in MARKERS and r.ok():
                ax.plot(w.rows, ns_per_row(r, w), MARKERS[w.shape],
                        color=color,
                        label=f"{label}, {w.shape} {SHAPES[w.shape]}")
    ax.set_xscale("log")
    ax.set_xlabel("rows per table (the larger table's for W2; log scale)")
    ax.set_ylabel("median wall time per result row (ns)")
    ax.set_ylim(bottom=0)
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def runs_note(results, workloads):
    """The number of runs the medians are of, as "5 runs (3 for W1 64M)"."""
    counts = {}
    for w in workloads:
        r = results.get((w.name, "natjoin"))
        if r is not None and r.seconds:
            counts.setdefault(len(r.seconds), []).append(w.name)
    if not counts:
        return "no runs"
    usual = max(counts, key=lambda n: len(counts[n]))
    others = [f"{n} for {', '.join(names)}"
              for n, names in sorted(counts.items()) if n != usual]
    return f"{usual} runs" + (f" ({'; '.join(others)})" if others else "")


def scale_report(args):
    results = read_runs(args.runs)
    workloads = read_workloads(args.workloads)
    for w in workloads:
        for t in TOOLS:
            results.setdefault((w.name, t), Result())
    sizes = "\n".join(
        f"- {w.name}, {SHAPES[w.shape]}: "
        + (w.describe() if w.made() else "not made, see below")
        for w in workloads)
    text = f"""# natjoin at scale

{machine()}; {datetime.date.today().isoformat()}.

natjoin, DuckDB with 2 threads and GNU sort + join, each reading the tables,
joining them and writing the whole result to a file, on W1's shape (a key
join, each row of A matching one row of B) at growing sizes, W2's (a
fan-out: each id of A on about 20 rows of B, spread over B) and W4's (a
chain of three tables, 1:1 keys). The tools take turns, run after run;
medians of {runs_note(results, workloads)}. natjoin's output is checked
byte for byte, the peers' by row count.

{sizes}

## Wall time (s)

{scale_table(results, workloads, lambda r, w: f"{r.time():.3f}")}

## Peak memory (MiB, the largest single process of the command)

{scale_table(results, workloads, lambda r, w: f"{r.peak_mib():.0f}")}

## Time per result row (ns)

{scale_table(results, workloads, lambda r, w: f"{ns_per_row(r, w):.0f}")}

## Goals

{scale_goals(results, workloads)}

## Failed, wrong or skipped runs

{problems(results)}

![time per result row against rows per table](scale.png)
"""
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "scale.md"), "w") as f:
        f.write(text)
    scale_chart(results, workloads, os.path.join(args.out, "scale.png"))


class LimitedRuns:
    """The runs of natjoin on one workload in one mode."""

    def __init__(self):
        self.seconds = []
        self.peak_kb = []
        self.cgroup_peaks = []
        self.failures = []
        self.skipped = None

    def add(self, seconds, peak_kb, cgroup_peak, status, check):
        if check.startswith("skipped"):
            self.skipped = check
            return
        self.seconds.append(float(seconds))
        self.peak_kb.append(int(peak_kb or 0))
        if cgroup_peak != "-":
            self.cgroup_peaks.append(int(cgroup_peak))
        if status != "0":
            self.failures.append(f"exit status {status}: {check}")
        elif check != "ok":
            self.failures.append(f"exit status 0, {check}")

    def ok(self):
        return self.seconds and not self.failures

    def time(self):
        return statistics.median(self.seconds)

    def peak_mib(self):
        return max(self.peak_kb) / 1024

    def cgroup_peak_mib(self):
        return max(self.cgroup_peaks) / 2**20 if self.cgroup_peaks else None


def read_limited_runs(path):
    runs = {}
    with open(path) as f:
        for line in f:
            workload, mode, *fields = line.rstrip("\n").split("\t")
            runs.setdefault((workload, mode), LimitedRuns()).add(*fields)
    return runs


def limited_line(runs, workload, mode, limit):
    """A line of the table: the runs of workload in mode, against the
    unlimited ones and the limit (in MiB; None for the unlimited runs)."""
    r = runs[workload, mode]
    head = f"| {workload} | {limit[0]} |"
    if r.skipped:
        return head + f" {r.skipped} |" + " |" * 6
    free = runs.get((workload, "unlimited"))
    ratio = (r.time() / free.time()
             if r.ok() and free is not None and free.ok() else None)
    output = ("byte-identical in every run" if r.ok()
              else "; ".join(sorted(set(r.failures))))
    cells = [output, str(len(r.seconds)), f"{r.time():.3f}",
             number(ratio, 2), f"{r.peak_mib():.0f}",
             number(r.cgroup_peak_mib(), 0)]
    if limit[1] is None:
        goal = "reference"
    elif not r.ok():
        goal = "**missed**: " + ("failed" if any(
            not f.startswith("exit status 0") for f in r.failures)
            else "output differs")
    else:
        # In a cgroup the kernel's count is what the limit holds to: the
        # resident set also counts pages of the mapped input that the page
        # cache already held, charged to the group that first read them.
        peak = r.cgroup_peak_mib()
        if peak is None:
            peak = r.peak_mib()
        met = ratio is not None and ratio <= LIMITED_TIME_GOAL \
            and peak <= limit[1]
        goal = "met" if met else "**missed**"
    return head + " " + " | ".join(cells + [goal]) + " |"


def limited_report(args):
    runs = read_limited_runs(args.runs)
    limits = {
        "cgroup": (f"memory cgroup of {args.cgroup_mib} MiB",
                   args.cgroup_mib),
        "ulimit": (f"`ulimit -v {args.vmem_kb}`", args.vmem_kb / 1024),
        "unlimited": ("none", None),
    }
    workloads = sorted({w for w, _ in runs})
    lines = ["| workload | limit | output | runs | wall time (s) "
             "| / unlimited | peak RSS (MiB) | cgroup peak (MiB) | goal |",
             "|---" * 9 + "|"]
    lines += [limited_line(runs, w, mode, limit)
              for w in workloads for mode, limit in limits.items()
              if (w, mode) in runs]
    table = "\n".join(lines)
    text = f"""# natjoin under a memory limit

{machine()}; {datetime.date.today().isoformat()}.

natjoin alone on the W1 (key join) and W2 (fan-out) below, those of the
scale series: in a memory cgroup of {args.cgroup_mib} MiB (with no swap
beyond it), under `ulimit -v {args.vmem_kb}` (virtual memory, in KiB), and
without a limit; the three take turns, run after run. Wall time is the median of the
runs, failed ones included; peak RSS is GNU time's maximum resident set,
the largest of the runs; the cgroup's peak is the kernel's count for the
group, which includes the page cache of the files read and written. A run
that fails or is killed shows its exit status and the first line of its
message (natjoin's, or GNU time's for a signal).

Goal under each limit: finishes with byte-identical output, in at most
{LIMITED_TIME_GOAL} times the unlimited time, its peak under the limit: in
the cgroup the cgroup's peak (the resident set also counts pages of the
mapped input that the page cache held before the run, charged to another
group), under `ulimit -v` the peak RSS.

{table}
"""
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "memory-limited.md"), "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    series = parser.add_subparsers(dest="series", required=True)
    scale = series.add_parser("scale")
    scale.add_argument("runs")
    scale.add_argument("workloads")
    scale.add_argument("out")
    scale.set_defaults(write=scale_report)
    limited = series.add_parser("memory-limited")
    limited.add_argument("runs")
    limited.add_argument("out")
    limited.add_argument("--cgroup-mib", type=int, required=True)
    limited.add_argument("--vmem-kb", type=int, required=True)
    limited.set_defaults(write=limited_report)
    args = parser.parse_args()
    args.write(args)


if __name__ == "__main__":
    main()
