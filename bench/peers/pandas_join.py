#!/usr/bin/python3
"""Natural join of CSV tables with pandas, the result written as CSV.

Usage: pandas_join.py OUT.csv A.csv B.csv [C.csv ...]
Tables without a common column give their cross product.
"""

import sys

import pandas as pd


def main():
    out, first, *rest = sys.argv[1:]
    result = pd.read_csv(first)
    for path in rest:
        right = pd.read_csv(path)
        common = [c for c in result.columns if c in right.columns]
        if common:
            result = result.merge(right, on=common)
        else:
            result = result.merge(right, how="cross")
    result.to_csv(out, index=False)


if __name__ == "__main__":
    main()
