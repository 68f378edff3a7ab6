#!/usr/bin/python3
"""Writes a natjoin input whose keys all share one fast hash, in every seed.

The input holds two tables A(k text) and B(k text) of the same ROWS distinct
288-byte keys, B's in another order, joined (query JOIN(A,B)): natjoin
indexes the keys of B and probes the index with each key of A. With
--random the keys are random bytes of the same length and alphabet instead:
the same work for an index without collisions.

Before the key index changed to a keyed hash on such collisions, 32,000
colliding keys (an 18 MB input) took over 20 s to join, against 0.1 s for
random keys; now both take about 0.1 s.

How the keys collide. The fast hash (src/util/hash.h) takes a key in 8-byte
blocks m, each by h = rotl(h ^ mix(m), 27) * 5 + c, where mix is a
bijection of 64-bit words. A difference in bit 63 alone is kept by the
multiplication by an odd number and by the addition, whatever h holds (the
seed goes into h only). So a block a' with mix(a') = mix(a) ^ 2**36 leaves h
different in bit 63 alone, and a following block b' with
mix(b') = mix(b) ^ 2**63 cancels that difference: the 16 bytes a b and a' b'
leave the same h. A key is 18 such 16-byte parts, each chosen from its own
pair, which gives 2**18 keys with one hash. No byte is a control byte, a
space or a comma; most are not ASCII.

Usage: gen_colliding.py OUT --rows N [--random] [--seed S]
"""

import argparse
import random

MASK = (1 << 64) - 1
MUL1 = 0x9E3779B97F4A7C15
MUL2 = 0xC2B2AE3D27D4EB4F
PARTS = 18
SAFE = bytes(b for b in range(0x21, 0x100) if b not in b",\x7f")
TO_SAFE = bytes(SAFE[b % len(SAFE)] for b in range(256))


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def mix(k):
    return rotl(k * MUL2 & MASK, 31) * MUL1 & MASK


def unmix(y):
    return rotl(y * pow(MUL1, -1, 1 << 64) & MASK, 33) * pow(
        MUL2, -1, 1 << 64) & MASK


def block(word):
    return word.to_bytes(8, "little")


def safe_word(rng):
    return int.from_bytes(bytes(rng.choice(SAFE) for _ in range(8)), "little")


def partner(rng, difference):
    """Two printable blocks whose mixes differ by exactly `difference`."""
    while True:
        word = safe_word(rng)
        other = block(unmix(mix(word) ^ difference))
        if all(b in SAFE for b in other):
            return block(word), other


def colliding_parts(rng):
    """PARTS pairs of 16-byte parts; the parts of one pair leave the fast
    hash's state the same, whatever it was before them."""
    parts = []
    for _ in range(PARTS):
        a, a2 = partner(rng, 1 << 36)
        b, b2 = partner(rng, 1 << 63)
        parts.append((a + b, a2 + b2))
    return parts


def colliding_keys(rng, rows):
    parts = colliding_parts(rng)
    return [b"".join(parts[j][i >> j & 1] for j in range(PARTS))
            for i in range(rows)]


def random_keys(rng, rows):
    length = 16 * PARTS
    return [rng.randbytes(length).translate(TO_SAFE) for _ in range(rows)]


def table_block(name, keys):
    return name + b"(k text)\n" + b"".join(k + b"\n" for k in keys)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out", help="the input file to write")
    parser.add_argument("--rows", type=int, required=True,
                        help=f"the number of keys, at most {1 << PARTS}")
    parser.add_argument("--random", action="store_true",
                        help="random keys of the same length instead")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if not 0 < args.rows <= 1 << PARTS:
        parser.error(f"--rows must be from 1 to {1 << PARTS}")
    rng = random.Random(args.seed)
    make = random_keys if args.random else colliding_keys
    keys = make(rng, args.rows)
    shuffled = keys[:]
    rng.shuffle(shuffled)
    with open(args.out, "wb") as out:
        out.write(b"JOIN(A,B)\n--\n")
        out.write(table_block(b"A", keys) + b"\n")
        out.write(table_block(b"B", shuffled))


if __name__ == "__main__":
    main()
