#!/usr/bin/env bash
# The job of one tool on one workload made by gen.py: read the tables in DIR,
# join them and write the whole result to OUT (CSV with a header line for the
# peers, natjoin's own output for natjoin and the floor).
#
# Usage: tools.sh TOOL WORKLOAD DIR OUT
# TOOL: natjoin floor duckdb duckdb-1t duckdb-2t sqlite sort+join miller pandas
set -euo pipefail
tool=$1 workload=$2 dir=$3 out=$4
bench=$(cd "$(dirname "$0")" && pwd)
tables=("$dir"/[A-Z].csv)
export LC_ALL=C

# natjoin's bytes: read the input, write it back followed by the result.
floor() { cat "$dir/input.txt" "$dir/expected.txt" >"$out"; }

sqlite() {
  local t name from=""
  {
    echo .mode csv
    for t in "${tables[@]}"; do
      name=$(basename "$t" .csv)
      echo ".import $t $name"
      from+="${from:+ NATURAL JOIN }$name"
    done
    echo .headers on
    echo ".output $out"
    echo "SELECT * FROM $from;"
  } | sqlite3
}

# The rows of table $1 sorted on field $2.
sorted() { tail -n +2 "$dir/$1.csv" | sort -t, -k"$2,$2"; }

# The rows of table $1 with its first $2 fields made one key field, joined
# by '|', sorted on it.
sorted_key() {
  local merge="" i
  for ((i = 1; i < $2; i++)); do merge+='s/,/|/;'; done
  tail -n +2 "$dir/$1.csv" | sed "$merge" | sort -t, -k1,1
}

sort_join() {
  case $workload in
    W1 | W2 | W7)
      echo id,x,y
      join -t, <(sorted A 1) <(sorted B 1)
      ;;
    W3)  # Field 9 is missing, so every line has the same empty key.
      echo a,b
      join -t, -j 9 -o 1.1,2.1 <(tail -n +2 "$dir/A.csv") \
        <(tail -n +2 "$dir/B.csv")
      ;;
    W4)
      echo a,b,c,d
      join -t, -1 3 -2 1 -o 1.1,1.2,1.3,2.2 \
        <(join -t, -1 2 -2 1 -o 1.1,1.2,2.2 <(sorted A 2) <(sorted B 1) |
          sort -t, -k3,3) \
        <(sorted C 1)
      ;;
    W5)
      echo k1,k2,v,w
      join -t, <(sorted_key A 2) <(sorted_key B 2) | sed 's/|/,/'
      ;;
    W6)
      { head -1 "$dir/A.csv"; head -1 "$dir/B.csv" | cut -d, -f4-; } |
        paste -sd,
      join -t, <(sorted_key A 3) <(sorted_key B 3) | sed 's/|/,/g'
      ;;
    W8)  # Each join puts its key first; the next one sorts on its own key.
      echo store,prod,day,cust,amount,Segment,tier,Month,category,city
      sorted A 2 | join -t, -1 2 - <(sorted B 1) |
        sort -t, -k3,3 | join -t, -1 3 - <(sorted C 1) |
        sort -t, -k4,4 | join -t, -1 4 -2 2 - <(sorted D 2) |
        sort -t, -k5,5 | join -t, -1 5 -2 2 - <(sorted E 2)
      ;;
  esac >"$out"
}

# Miller holds the table given with -f in memory and streams the other.
# shellcheck disable=SC1010,SC2016 # Miller's own "then" and "$k"
miller() {
  local csv=(mlr --icsv --ocsv)
  case $workload in
    W1 | W2 | W7) "${csv[@]}" join -j id -f "$dir/A.csv" "$dir/B.csv" ;;
    W3)  # No common field: both sides get the same constant key k.
      "${csv[@]}" put '$k = 1' \
        then join -j k -f <("${csv[@]}" put '$k = 1' "$dir/A.csv") \
        then cut -x -f k "$dir/B.csv"
      ;;
    W4)
      "${csv[@]}" join -j b -f "$dir/A.csv" \
        then join -j c -f "$dir/C.csv" "$dir/B.csv"
      ;;
    W5) "${csv[@]}" join -j k1,k2 -f "$dir/A.csv" "$dir/B.csv" ;;
    W6) "${csv[@]}" join -j id1,Id2,id3 -f "$dir/A.csv" "$dir/B.csv" ;;
    W8)
      "${csv[@]}" join -j cust -f "$dir/B.csv" \
        then join -j day -f "$dir/C.csv" \
        then join -j prod -f "$dir/D.csv" \
        then join -j store -f "$dir/E.csv" "$dir/A.csv"
      ;;
  esac >"$out"
}

case $tool in
  natjoin) exec "$bench/../../build/bench/natjoin" "$dir/input.txt" "$out" ;;
  floor) floor ;;
  duckdb) exec node "$bench/duckdb_join.mjs" default "$out" "${tables[@]}" ;;
  duckdb-1t) exec node "$bench/duckdb_join.mjs" 1 "$out" "${tables[@]}" ;;
  duckdb-2t) exec node "$bench/duckdb_join.mjs" 2 "$out" "${tables[@]}" ;;
  sqlite) sqlite ;;
  sort+join) sort_join ;;
  miller) miller ;;
  pandas) exec /usr/bin/python3 "$bench/pandas_join.py" "$out" "${tables[@]}" ;;
  *)
    echo "tools.sh: unknown tool $tool" >&2
    exit 2
    ;;
esac
