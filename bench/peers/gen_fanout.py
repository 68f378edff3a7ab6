#!/usr/bin/python3
"""Writes a natjoin input whose result is about 20 times its size.

Two tables L(a int, b int, x text) and R(a int, b int, y text) of ROWS rows
each, joined on the two-attribute key (a, b) (query JOIN(L,R)): ROWS / 22
keys, drawn at random for each row, so that each left row meets about 22
right rows. At 1,000,000 rows a side the input is 29 MB and the output
523 MB. Under a memory limit that cannot hold R, natjoin joins it by way of
temporary files, and this input shows what the spill costs against the
join in memory (docs/performance.md, "A result larger than its inputs").

Usage: gen_fanout.py OUT --rows N [--seed S]
"""

import argparse
import random


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    keys = max(args.rows // 22, 1)
    rng = random.Random(args.seed)
    lines = ["JOIN(L,R)", "--", "L(a int, b int, x text)"]
    for i in range(args.rows):
        k = rng.randrange(keys)
        lines.append(f"{k % 1000},{k // 1000},l{i}")
    lines += ["", "R(a int, b int, y text)"]
    for i in range(args.rows):
        k = rng.randrange(keys)
        lines.append(f"{k % 1000},{k // 1000},r{i}")
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
