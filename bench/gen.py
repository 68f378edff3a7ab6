#!/usr/bin/python3
"""Generates the benchmark workloads W1..W5.

For each workload, OUTDIR/Wn/ receives:
  input.txt     the natjoin input (query line, second line, table blocks)
  A.csv, B.csv  the same tables as CSV with a header line, for the peers
  (C.csv)       (W4 only)
  expected.txt  what natjoin writes after echoing input.txt: one more line
                end, then the result table; so `cat input.txt expected.txt`
                is natjoin's exact output
  rows          the number of result rows

Usage: gen.py OUTDIR [--scale F] [--seed N] [--only W1,W3]
Every table size is its default times F (at least 1 row).
"""

import argparse
import os
import random


class Table:
    """A named table: attribute (name, type) pairs and rows of strings."""

    def __init__(self, name, attribs, rows):
        self.name = name
        self.attribs = attribs
        self.rows = rows

    def header(self):
        return ", ".join(f"{n} {t}" for n, t in self.attribs)

    def block(self):
        lines = [f"{self.name}({self.header()})"]
        lines += [",".join(r) for r in self.rows]
        return "\n".join(lines) + "\n"

    def csv(self):
        lines = [",".join(n for n, _ in self.attribs)]
        lines += [",".join(r) for r in self.rows]
        return "\n".join(lines) + "\n"


def natural_join(left, right):
    """The join as natjoin computes it: attributes in lower-cased name order,
    left rows outer, right rows inner, both in row order."""
    common = [a for a in left.attribs if a in right.attribs]
    attribs = sorted(set(left.attribs) | set(right.attribs),
                     key=lambda a: a[0].lower().encode())
    lpos = {a: i for i, a in enumerate(left.attribs)}
    rpos = {a: i for i, a in enumerate(right.attribs)}
    pick = [(0, lpos[a]) if a in lpos else (1, rpos[a]) for a in attribs]
    lkey = [lpos[a] for a in common]
    rkey = [rpos[a] for a in common]
    index = {}
    for r in right.rows:
        index.setdefault(tuple(r[i] for i in rkey), []).append(r)
    rows = []
    for l in left.rows:
        for r in index.get(tuple(l[i] for i in lkey), ()):
            both = (l, r)
            rows.append([both[side][i] for side, i in pick])
    return Table("result", attribs, rows)


def text_values(rng, n):
    """n short random text values of 8 hex digits."""
    return [format(rng.getrandbits(32), "08x") for _ in range(n)]


def permutation(rng, n):
    ids = [str(i) for i in range(n)]
    rng.shuffle(ids)
    return ids


def key_join(rng, s):
    n = s(1_000_000)
    a = Table("A", [("id", "int"), ("x", "text")],
              list(zip(permutation(rng, n), text_values(rng, n))))
    b = Table("B", [("id", "int"), ("y", "text")],
              list(zip(permutation(rng, n), text_values(rng, n))))
    return [a, b]


def fan_out(rng, s):
    n, m = s(100_000), s(2_000_000)
    ids = permutation(rng, n)
    a = Table("A", [("id", "int"), ("x", "text")],
              list(zip(ids, text_values(rng, n))))
    b = Table("B", [("id", "int"), ("y", "text")],
              list(zip(rng.choices(ids, k=m), text_values(rng, m))))
    return [a, b]


def cross_product(rng, s):
    a = Table("A", [("a", "int")], [[v] for v in permutation(rng, s(2_000))])
    b = Table("B", [("b", "int")], [[v] for v in permutation(rng, s(1_000))])
    return [a, b]


def chain(rng, s):
    n = s(500_000)
    tables = []
    for name, x, y in (("A", "a", "b"), ("B", "b", "c"), ("C", "c", "d")):
        tables.append(Table(name, [(x, "int"), (y, "int")],
                            list(zip(permutation(rng, n), permutation(rng, n)))))
    return tables


def two_attribute_key(rng, s):
    """Keys (k1, k2) are unique in each table; k1 alone repeats four times.
    B holds half of A's keys and as many keys of its own."""
    n = s(1_000_000)
    half = n // 2
    keys = [(str(j // 4), "abcd"[j % 4] + format(rng.getrandbits(12), "03x"))
            for j in range(n + (n - half))]
    a_keys = keys[:n]
    b_keys = rng.sample(a_keys, half) + keys[n:]
    rng.shuffle(a_keys)
    rng.shuffle(b_keys)
    a = Table("A", [("k1", "int"), ("k2", "text"), ("v", "text")],
              [[k1, k2, v] for (k1, k2), v in zip(a_keys, text_values(rng, n))])
    b = Table("B", [("k1", "int"), ("k2", "text"), ("w", "text")],
              [[k1, k2, w] for (k1, k2), w in zip(b_keys, text_values(rng, n))])
    return [a, b]


WORKLOADS = {
    "W1": key_join,
    "W2": fan_out,
    "W3": cross_product,
    "W4": chain,
    "W5": two_attribute_key,
}


def write(path, text):
    with open(path, "w", newline="\n") as f:
        f.write(text)


def generate(directory, tables):
    os.makedirs(directory, exist_ok=True)
    names = ",".join(t.name for t in tables)
    blocks = "\n".join(t.block() for t in tables)
    write(os.path.join(directory, "input.txt"),
          f"JOIN({names})\n--\n{blocks}")
    for t in tables:
        write(os.path.join(directory, f"{t.name}.csv"), t.csv())
    result = tables[0]
    for t in tables[1:]:
        result = natural_join(result, t)
    write(os.path.join(directory, "expected.txt"), "\n" + result.block())
    write(os.path.join(directory, "rows"), f"{len(result.rows)}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=4)
    parser.add_argument("--only", default=",".join(WORKLOADS))
    args = parser.parse_args()
    size = lambda n: max(1, round(n * args.scale))
    for name in args.only.split(","):
        rng = random.Random(f"{args.seed}:{name}")
        generate(os.path.join(args.outdir, name), WORKLOADS[name](rng, size))


if __name__ == "__main__":
    main()
