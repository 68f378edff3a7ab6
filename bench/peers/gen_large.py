#!/usr/bin/python3
"""Generates the workloads of the scale series: the shapes of gen.py's W1
(key join), W2 (fan-out) and W4 (three-way chain) at any number of rows.

gen.py holds every value as a Python string and would need tens of GB for
64 million rows a table. Here the tables are numpy arrays, written out a
million rows at a time, and the result's row order comes from a sort rather
than from an index of Python objects: 64 million rows a table take about
3 GB of memory.

OUTDIR receives the files gen.py writes for a workload: input.txt, A.csv,
B.csv (C.csv), expected.txt, rows and sizes.

Usage: gen_large.py OUTDIR SHAPE ROWS [--seed N] [--check]
  W1  A(id, x) and B(id, y), ROWS rows each, the ids 0 .. ROWS-1 in random
      order in each: every row of A matches one row of B
  W2  A(id, x) of ROWS/20 rows, its ids in random order; B(id, y) of ROWS
      rows, each id drawn at random from A's: about 20 rows of B per id,
      spread over B
  W4  A(a, b), B(b, c), C(c, d), ROWS rows each, every attribute a random
      order of 0 .. ROWS-1
x and y are random text values of 8 hex digits. --check computes natjoin's
output once more with gen.py, from Python strings (small tables only), and
fails unless the files written hold it.
"""

import argparse
import os
import sys

import numpy as np

import gen

BLOCK = 1 << 20
FAN_OUT = 20


class Table:
    """A named table of numpy columns: int attributes are written in
    decimal, text attributes (unsigned 32-bit values) as 8 hex digits."""

    def __init__(self, name, attribs, columns):
        self.name = name
        self.attribs = attribs
        self.columns = columns

    def rows(self):
        return len(self.columns[0])

    def block_columns(self, start, stop):
        return [c[start:stop] for c in self.columns]


def text_blocks(attribs, rows, block_columns):
    """The lines of a table of rows rows, one string per BLOCK rows;
    block_columns(start, stop) gives the columns of rows start .. stop-1."""
    line = ",".join("%d" if t == "int" else "%08x" for _, t in attribs) + "\n"
    for start in range(0, rows, BLOCK):
        parts = [c.tolist() for c in block_columns(start, start + BLOCK)]
        yield "".join(map(line.__mod__, zip(*parts)))


def ids(rng, n):
    """The numbers 0 .. n-1 in random order."""
    return rng.permutation(n).astype(np.int32)


def text_values(rng, n):
    return rng.integers(0, 1 << 32, size=n, dtype=np.uint32)


def one_key_join(a, b):
    """A join B on their first attribute, where A holds each id once and
    every id of B is one of A's, in natjoin's row order: A's rows in turn,
    each with its matching rows of B in B's order. Returns the result's row
    count and its block_columns."""
    (a_ids, xs), (b_ids, ys) = a.columns, b.columns
    position = np.empty(len(a_ids), dtype=np.int32)
    position[a_ids] = np.arange(len(a_ids), dtype=np.int32)
    order = np.argsort(position[b_ids], kind="stable")

    def block_columns(start, stop):
        rows = order[start:stop]
        row_ids = b_ids[rows]
        return [row_ids, xs[position[row_ids]], ys[rows]]

    return len(order), block_columns


def key_join(rng, rows):
    a = Table("A", [("id", "int"), ("x", "text")],
              [ids(rng, rows), text_values(rng, rows)])
    b = Table("B", [("id", "int"), ("y", "text")],
              [ids(rng, rows), text_values(rng, rows)])
    return [a, b], one_key_join(a, b)


def fan_out(rng, rows):
    n = max(1, rows // FAN_OUT)
    a = Table("A", [("id", "int"), ("x", "text")],
              [ids(rng, n), text_values(rng, n)])
    b = Table("B", [("id", "int"), ("y", "text")],
              [rng.integers(0, n, size=rows, dtype=np.int32),
               text_values(rng, rows)])
    return [a, b], one_key_join(a, b)


def chain(rng, rows):
    """A(a, b) join B(b, c) join C(c, d): every row of A matches one row of
    B, and that one row of C, so the result follows A's row order."""
    tables = [Table(name, [(x, "int"), (y, "int")],
                    [ids(rng, rows), ids(rng, rows)])
              for name, x, y in (("A", "a", "b"), ("B", "b", "c"),
                                 ("C", "c", "d"))]
    (a_a, a_b), (b_b, b_c), (c_c, c_d) = (t.columns for t in tables)
    c_of_b = np.empty(rows, dtype=np.int32)
    c_of_b[b_b] = b_c
    d_of_c = np.empty(rows, dtype=np.int32)
    d_of_c[c_c] = c_d

    def block_columns(start, stop):
        bs = a_b[start:stop]
        cs = c_of_b[bs]
        return [a_a[start:stop], bs, cs, d_of_c[cs]]

    return tables, (rows, block_columns)


SHAPES = {
    "W1": (key_join, [("id", "int"), ("x", "text"), ("y", "text")]),
    "W2": (fan_out, [("id", "int"), ("x", "text"), ("y", "text")]),
    "W4": (chain, [("a", "int"), ("b", "int"), ("c", "int"), ("d", "int")]),
}


def path(directory, name):
    return os.path.join(directory, name)


def write_tables(directory, tables):
    """Writes input.txt, and each table as NAME.csv with a header line."""
    names = ",".join(t.name for t in tables)
    with open(path(directory, "input.txt"), "w", newline="\n") as text:
        text.write(f"JOIN({names})\n--\n")
        for k, t in enumerate(tables):
            text.write("\n" if k else "")
            text.write(f"{t.name}({gen.header(t.attribs)})\n")
            csv_path = path(directory, f"{t.name}.csv")
            with open(csv_path, "w", newline="\n") as csv:
                csv.write(",".join(n for n, _ in t.attribs) + "\n")
                for block in text_blocks(t.attribs, t.rows(), t.block_columns):
                    text.write(block)
                    csv.write(block)


def write_result(directory, attribs, result):
    rows, block_columns = result
    with open(path(directory, "expected.txt"), "w", newline="\n") as f:
        f.write(f"\nresult({gen.header(attribs)})\n")
        for block in text_blocks(attribs, rows, block_columns):
            f.write(block)
    with open(path(directory, "rows"), "w") as f:
        f.write(f"{rows}\n")


def write_sizes(directory, tables):
    with open(path(directory, "sizes"), "w") as f:
        f.write(" x ".join(f"{t.rows():,}" for t in tables) + " rows\n")


def as_strings(table):
    """The table as gen.py holds it: rows of strings."""
    texts = [[str(v) if t == "int" else format(v, "08x") for v in c.tolist()]
             for (_, t), c in zip(table.attribs, table.columns)]
    return gen.Table(table.name, table.attribs, [list(r) for r in zip(*texts)])


def check(directory, tables):
    """Fails unless input.txt and expected.txt hold what gen.py makes of the
    same tables."""
    plain = [as_strings(t) for t in tables]
    names = [t.name for t in plain]
    blocks = "\n".join(t.block() for t in plain)
    name, attribs, chunks = gen.fold(names, plain)
    want = {
        "input.txt": f"JOIN({','.join(names)})\n--\n{blocks}",
        "expected.txt": f"\n{name}({gen.header(attribs)})\n" + "".join(chunks),
    }
    for file, text in want.items():
        with open(path(directory, file)) as f:
            if f.read() != text:
                sys.exit(f"gen_large.py: {path(directory, file)} differs "
                         "from what gen.py makes of the same tables")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir")
    parser.add_argument("shape", choices=SHAPES)
    parser.add_argument("rows", type=int)
    parser.add_argument("--seed", type=int, default=4)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    make, attribs = SHAPES[args.shape]
    tables, result = make(np.random.default_rng(args.seed), args.rows)
    os.makedirs(args.outdir, exist_ok=True)
    write_tables(args.outdir, tables)
    write_result(args.outdir, attribs, result)
    write_sizes(args.outdir, tables)
    if args.check:
        check(args.outdir, tables)


if __name__ == "__main__":
    main()
