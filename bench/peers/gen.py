#!/usr/bin/python3
"""Generates the benchmark workloads W1..W8 and the memory figures.

For each workload, OUTDIR/NAME/ receives:
  input.txt     the natjoin input (query line, second line, table blocks);
                the query line names the tables in block order
  A.csv, B.csv  the same tables as CSV with a header line, for the peers
  (C.csv ...)   (one per further table)
  expected.txt  what natjoin writes after echoing input.txt: one more line
                end, then the result table; so `cat input.txt expected.txt`
                is natjoin's exact output
  rows          the number of result rows
  sizes         the row counts of the tables, for the report

The memory figures (cross-20k, fold-16k) are for natjoin alone: their
directories hold no CSV files, and expected.md5 (the MD5 digest of natjoin's
whole output) stands for expected.txt, since cross-20k writes 4.4 GB.

Usage: gen.py OUTDIR [--scale F] [--seed N] [--only W1,W3]
Every table size is its default times F (at least 1 row).
"""

import argparse
import hashlib
import os
import random
import string
from collections import Counter


class Table:
    """A named table: attribute (name, type) pairs and rows of strings."""

    def __init__(self, name, attribs, rows):
        self.name = name
        self.attribs = attribs
        self.rows = rows

    def block(self):
        lines = [f"{self.name}({header(self.attribs)})"]
        lines += [",".join(r) for r in self.rows]
        return "\n".join(lines) + "\n"

    def csv(self):
        lines = [",".join(n for n, _ in self.attribs)]
        lines += [",".join(r) for r in self.rows]
        return "\n".join(lines) + "\n"


def header(attribs):
    return ", ".join(f"{n} {t}" for n, t in attribs)


def lower_cased_order(attribs):
    return sorted(attribs, key=lambda a: a[0].lower().encode())


def natural_join(attribs, rows, right):
    """The join of a left operand (its attributes and an iterable of its rows)
    with the table right, as natjoin computes it: attributes in lower-cased
    name order, left rows outer, right rows inner, both in row order. Both
    operands are in lower-cased order, and a name they share belongs to a
    common attribute. Returns the result's attributes and its row lines, one
    string of lines per left row that has a match."""
    result = lower_cased_order(set(attribs) | set(right.attribs))
    lpos = {a: i for i, a in enumerate(attribs)}
    rpos = {a: i for i, a in enumerate(right.attribs)}
    lkey = [lpos[a] for a in attribs if a in rpos]
    rkey = [rpos[a] for a in attribs if a in rpos]
    own = [k for k, a in enumerate(result) if a not in lpos]
    index = {}
    for r in right.rows:
        index.setdefault(tuple(r[i] for i in rkey), []).append(
            [r[rpos[result[k]]] for k in own])

    def chunks():
        for l in rows:
            matches = index.get(tuple(l[i] for i in lkey))
            if matches:
                yield lines_of_one_left_row(result, lpos, own, l, matches)
    return result, chunks()


def lines_of_one_left_row(result, lpos, own, left, matches):
    """The result lines of one left row and its matching right rows (each
    given as its right-only values in result order). Where the right-only
    attributes are adjacent, the lines are made by one join of text, several
    times faster than row by row: cross-20k's 4e8 lines take about a
    minute."""
    values = [left[lpos[a]] for a in result if a in lpos]
    if not own:
        return (",".join(values) + "\n") * len(matches)
    first = own[0]
    if own == list(range(first, first + len(own))):
        before = ",".join(values[:first] + [""])
        after = ",".join([""] + values[first:])
        texts = [",".join(m) for m in matches]
        return before + f"{after}\n{before}".join(texts) + after + "\n"
    own = set(own)
    lines = []
    for m in matches:
        row, mine = iter(values), iter(m)
        lines.append(",".join(next(mine) if k in own else next(row)
                              for k in range(len(result))))
    return "\n".join(lines) + "\n"


def rows_of(chunks):
    for chunk in chunks:
        for line in chunk.split("\n")[:-1]:
            yield line.split(",")


def fold(query, tables):
    """The table natjoin writes: the first table named by the query's first
    entry, joined in turn with every table named by each further entry, in
    file order. Returns its name, its attributes and its row lines, as an
    iterable of strings of lines: the left operand of each join is held as
    text, the lines of the last join are made as they are read. An entry
    that left the result as it was would leave it so again, so its later
    repeats are skipped until the result changes: a fold of 16,000 entries
    over 16,000 one-row tables takes 32,000 joins here instead of 256
    million."""
    named = {}
    for t in tables:
        named.setdefault(t.name, []).append(t)
    start = named[query[0]][0]
    name, attribs = start.name, start.attribs
    chunks = ["".join(",".join(r) + "\n" for r in start.rows)]
    later = Counter(query[1:])
    idle = set()
    for entry in query[1:]:
        later[entry] -= 1
        if entry in idle:
            continue
        if later[entry]:
            chunks = ["".join(chunks)]
        before = (name, attribs, chunks)
        for t in named.get(entry, ()):
            chunks = ["".join(chunks)]
            attribs, chunks = natural_join(attribs, rows_of(chunks), t)
            name = "result"
        if later[entry]:
            chunks = ["".join(chunks)]
            idle = idle | {entry} if (name, attribs, chunks) == before else set()
    return name, attribs, chunks


ALPHABET = (string.ascii_letters + string.digits + "-.").encode()
SYMBOLS = bytes(ALPHABET[b % len(ALPHABET)] for b in range(256))
LENGTHS = list(range(1, 61))
LENGTH_WEIGHTS = [0.95 / 24] * 24 + [0.05 / 36] * 36


def text_values(rng, n):
    """n short random text values of 8 hex digits."""
    return [format(rng.getrandbits(32), "08x") for _ in range(n)]


def mixed_text_values(rng, n):
    """n random text values of letters, digits, '-' and '.': 1 to 24 bytes
    long, one in twenty 25 to 60 bytes."""
    pool = rng.randbytes(1 << 16).translate(SYMBOLS).decode()
    pool += pool[:LENGTHS[-1]]
    lengths = rng.choices(LENGTHS, LENGTH_WEIGHTS, k=n)
    return [pool[o:o + k] for o, k in
            zip(rng.choices(range(1 << 16), k=n), lengths)]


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


def one_attribute_pair(rng, n, m):
    a = Table("A", [("a", "int")], [[v] for v in permutation(rng, n)])
    b = Table("B", [("b", "int")], [[v] for v in permutation(rng, m)])
    return [a, b]


def cross_product(rng, s):
    return one_attribute_pair(rng, s(2_000), s(1_000))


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


REGIONS = ["n", "east", "south-west", "centre"]


def wide(rng, s):
    """Two tables of 20 attributes: the key (id1, Id2, id3), unique in each
    table, and 17 text attributes of mixed lengths each. The two tables'
    own attributes alternate in the result (v00 from A, v01 from B, V02 from
    A, ...), in mixed letter case. B holds three quarters of A's keys and a quarter
    of its own."""
    n = s(300_000)
    quarter = n // 4
    keys = [(str(j // 16), REGIONS[j // 4 % 4],
             "abcd"[j % 4] + format(rng.getrandbits(8), "02x"))
            for j in range(n + quarter)]
    a_keys = keys[:n]
    b_keys = rng.sample(a_keys, n - quarter) + keys[n:]
    rng.shuffle(a_keys)
    rng.shuffle(b_keys)
    key = [("id1", "int"), ("Id2", "text"), ("id3", "text")]
    tables = []
    for name, first, table_keys in (("A", 0, a_keys), ("B", 1, b_keys)):
        own = [(("v", "V")[k // 2 % 2] + f"{k:02d}", "text")
               for k in range(first, 34, 2)]
        columns = zip(*(mixed_text_values(rng, n) for _ in own))
        tables.append(Table(name, key + own,
                            [k + c for k, c in zip(table_keys, columns)]))
    return tables


def skewed_key(rng, s):
    """A holds each id once; 1% of the ids hold 90% of B's rows."""
    n, m = s(100_000), s(2_000_000)
    ids = permutation(rng, n)
    hot = max(1, n // 100)
    b_ids = rng.choices(ids[:hot], k=m * 9 // 10)
    b_ids += rng.choices(ids[hot:] or ids, k=m - len(b_ids))
    rng.shuffle(b_ids)
    a = Table("A", [("id", "int"), ("x", "text")],
              list(zip(ids, text_values(rng, n))))
    b = Table("B", [("id", "int"), ("y", "text")],
              list(zip(b_ids, text_values(rng, m))))
    return [a, b]


def dimension(rng, name, key, n, others):
    """A table of n rows, each of the keys 0 .. n-1 once in random order,
    with the text attributes others."""
    attribs = lower_cased_order([(key, "int")] + [(o, "text") for o in others])
    columns = {key: permutation(rng, n)}
    columns |= {o: mixed_text_values(rng, n) for o in others}
    return Table(name, attribs, list(zip(*(columns[a] for a, _ in attribs))))


def star(rng, s):
    """A fact table A joined with four dimension tables B..E, each on a key
    of its own; every row of A matches one row of each."""
    n = s(1_000_000)
    dims = [dimension(rng, "B", "cust", s(20_000), ["Segment", "tier"]),
            dimension(rng, "C", "day", s(3_650), ["Month"]),
            dimension(rng, "D", "prod", s(5_000), ["category"]),
            dimension(rng, "E", "store", s(200), ["city"])]
    keys = [rng.choices(range(len(d.rows)), k=n) for d in dims]
    amounts = [f"{v // 100}.{v % 100:02d}" for v in
               (rng.getrandbits(20) for _ in range(n))]
    attribs = [("amount", "text"), ("cust", "int"), ("day", "int"),
               ("prod", "int"), ("store", "int")]
    rows = [(a,) + tuple(map(str, k)) for a, *k in zip(amounts, *keys)]
    return [Table("A", attribs, rows)] + dims


def cross_20k(rng, s):
    return one_attribute_pair(rng, s(20_000), s(20_000))


def fold_16k(rng, s):
    return [Table("A", [("a", "int")], [["1"]]) for _ in range(s(16_000))]


WORKLOADS = {
    "W1": key_join,
    "W2": fan_out,
    "W3": cross_product,
    "W4": chain,
    "W5": two_attribute_key,
    "W6": wide,
    "W7": skewed_key,
    "W8": star,
}
MEMORY_FIGURES = {
    "cross-20k": cross_20k,
    "fold-16k": fold_16k,
}


def write(path, text):
    with open(path, "w", newline="\n") as f:
        f.write(text)


def sizes(tables):
    counts = [len(t.rows) for t in tables]
    if len(counts) > 5 and len(set(counts)) == 1:
        plural = "" if counts[0] == 1 else "s"
        return f"{len(counts):,} tables of {counts[0]:,} row{plural}"
    return " x ".join(f"{c:,}" for c in counts) + " rows"


def output_md5(text, chunks):
    """The MD5 digest of text followed by chunks, and the lines in chunks."""
    digest = hashlib.md5(text.encode())
    lines = 0
    for chunk in chunks:
        digest.update(chunk.encode())
        lines += chunk.count("\n")
    return digest.hexdigest(), lines


def output_file(path, text, chunks):
    """Writes text followed by chunks to path; returns the lines in chunks."""
    lines = 0
    with open(path, "w", newline="\n") as f:
        f.write(text)
        for chunk in chunks:
            f.write(chunk)
            lines += chunk.count("\n")
    return lines


def generate(directory, tables, for_peers):
    os.makedirs(directory, exist_ok=True)
    names = [t.name for t in tables]
    blocks = "\n".join(t.block() for t in tables)
    text = f"JOIN({','.join(names)})\n--\n{blocks}"
    write(os.path.join(directory, "input.txt"), text)
    name, attribs, chunks = fold(names, tables)
    result = f"\n{name}({header(attribs)})\n"
    if for_peers:
        for t in tables:
            write(os.path.join(directory, f"{t.name}.csv"), t.csv())
        rows = output_file(os.path.join(directory, "expected.txt"), result,
                           chunks)
    else:
        digest, rows = output_md5(text + result, chunks)
        write(os.path.join(directory, "expected.md5"), digest + "\n")
    write(os.path.join(directory, "rows"), f"{rows}\n")
    write(os.path.join(directory, "sizes"), sizes(tables) + "\n")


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
        make = WORKLOADS.get(name) or MEMORY_FIGURES[name]
        generate(os.path.join(args.outdir, name), make(rng, size),
                 name in WORKLOADS)


if __name__ == "__main__":
    main()
