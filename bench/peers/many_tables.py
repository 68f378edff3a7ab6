#!/usr/bin/python3
"""Generates inputs of many one-row tables, to time the fold of a long join
list, and times natjoin on them.

Every input lists N tables on its query line and holds N blocks of one row
each. The shapes:
  own           each table has one attribute of its own, the names ascending:
                the result grows by one attribute per join, at its end (a
                cross product of N rows of one value)
  own-shuffled  the same with the names in random order, so that each new
                attribute goes somewhere inside the result
  key           every table shares the attribute k and has one of its own,
                the own names in random order, before and after k
  mixed         names in mixed case, in random order; pairs of tables hold
                names that differ only in letter case
  same          the query names T N times and every block is named T, so
                each entry joins every block

Usage:
  many_tables.py OUT --shape SHAPE --tables N [--seed S]
      writes one input to OUT
  many_tables.py --time NATJOIN [--shapes own,key,...] [--tables 10000,...]
                  [--runs R]
      writes each input to a temporary directory, runs NATJOIN on it R times
      (default 3) and prints the median wall and CPU time of each input, and
      the ratio of the largest N's time to the smallest N's
"""

import argparse
import os
import statistics
import random
import resource
import string
import subprocess
import sys
import tempfile
import time

SHAPES = ("own", "own-shuffled", "key", "mixed", "same")


def word(rng, letters, length=8):
    return "".join(rng.choice(letters) for _ in range(length))


def lower_cased_order(attribs):
    return sorted(attribs, key=lambda a: a[0].lower().encode())


def own_names(rng, n, shuffled):
    names = [f"a{i:07d}" for i in range(n)]
    if shuffled:
        rng.shuffle(names)
    return names


def mixed_names(rng, n):
    """Random names in mixed case; names 2i and 2i+1 differ only in case
    (or not at all, when the random case comes out the same)."""
    names = []
    for i in range(0, n, 2):
        base = word(rng, string.ascii_lowercase) + str(i)
        for _ in range(min(2, n - i)):
            names.append("".join(c.upper() if rng.random() < 0.5 else c
                                 for c in base))
    return names


def blocks(shape, n, rng):
    """The (name, attributes, row) of each block, in file order."""
    if shape == "same":
        return [("T", [("k", "int"), ("v", "int")], ["1", "2"])] * n
    if shape in ("own", "own-shuffled"):
        names = own_names(rng, n, shape == "own-shuffled")
        return [(f"T{i}", [(names[i], "int")], [str(i)]) for i in range(n)]
    if shape == "key":
        names = [word(rng, string.ascii_lowercase, 3) + str(i)
                 for i in range(n)]
        return [(f"T{i}", lower_cased_order([("k", "int"), (names[i], "int")]),
                 None) for i in range(n)]
    if shape == "mixed":
        names = mixed_names(rng, n)
        return [(f"T{i}", [(names[i], "int")], [str(i)]) for i in range(n)]
    raise ValueError(shape)


def input_text(shape, n, seed):
    rng = random.Random(f"{seed}:{shape}")
    parts = []
    tables = blocks(shape, n, rng)
    parts.append("JOIN(" + ",".join(name for name, _, _ in tables) + ")\n--\n")
    for name, attribs, row in tables:
        if row is None:  # key: the key 1, the own value 7
            row = ["1" if a == "k" else "7" for a, _ in attribs]
        header = ", ".join(f"{a} {t}" for a, t in attribs)
        parts.append(f"{name}({header})\n{','.join(row)}\n\n")
    return "".join(parts)


def time_runs(natjoin, shapes, counts, seed, runs):
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "input.txt")
        output = os.path.join(tmp, "output.txt")
        for shape in shapes:
            seconds, cpu = [], []
            for n in counts:
                with open(source, "w") as f:
                    f.write(input_text(shape, n, seed))
                walls, cpus = [], []
                for _ in range(runs):
                    start = time.monotonic()
                    used = resource.getrusage(resource.RUSAGE_CHILDREN)
                    subprocess.run([natjoin, source, output], check=True)
                    now = resource.getrusage(resource.RUSAGE_CHILDREN)
                    walls.append(time.monotonic() - start)
                    cpus.append(now.ru_utime + now.ru_stime - used.ru_utime -
                                used.ru_stime)
                best, best_cpu = statistics.median(walls), statistics.median(cpus)
                seconds.append(best)
                cpu.append(best_cpu)
                print(f"{shape:13} N={n:<8} {best:8.3f} s  (CPU {best_cpu:.3f} s)",
                      flush=True)
            print(f"{shape:13} N={counts[-1]} / N={counts[0]}: "
                  f"{seconds[-1] / max(seconds[0], 1e-9):.1f}x  "
                  f"(CPU {cpu[-1] / max(cpu[0], 1e-9):.1f}x)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?")
    parser.add_argument("--shape", choices=SHAPES)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--tables", default="10000,40000,100000")
    parser.add_argument("--seed", type=int, default=4)
    parser.add_argument("--time", metavar="NATJOIN")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    counts = [int(n) for n in args.tables.split(",")]
    if args.time:
        time_runs(args.time, args.shapes.split(","), counts, args.seed,
                  args.runs)
    elif args.out and args.shape and len(counts) == 1:
        with open(args.out, "w") as f:
            f.write(input_text(args.shape, counts[0], args.seed))
    else:
        parser.error("give OUT, --shape and one --tables N, or --time")


if __name__ == "__main__":
    sys.exit(main())
