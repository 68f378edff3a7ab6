#!/usr/bin/env bash
# Benchmarks natjoin against its peers on the workloads W1..W8 of gen.py:
# every tool reads the tables, joins them and writes the whole result to a
# file (tools.sh holds each tool's command). Each run is timed (wall time and
# peak memory) and its result checked: natjoin's output byte for byte, the
# peers' by row count. W1 is also run at four times its size to show growth.
# Writes results.md and chart.png into bench/peers/results/.
#
# Usage: bench/peers/run.sh [--quick] [--memory]
#   --quick   tables at 1/20 of the default sizes and fewer runs, to try the
#             script out; its results go to bench/peers/data/quick-results/.
#   --memory  also measures natjoin alone on the memory figures of gen.py:
#             cross-20k (its 4.4 GB output needs 20 GB free on the disk of
#             bench/peers/data, or it is skipped) and fold-16k. With --quick
#             they are made at 1/10 of their size.
set -euo pipefail
cd "$(dirname "$0")"
bench=$PWD

scale=1 growth_scale=4 runs=5 slow_runs=3 results=results
memory=false memory_scale=1 cross_space_gb=20
for option in "$@"; do
  case $option in
    --quick)
      scale=0.05 growth_scale=0.2 runs=3 slow_runs=1 results=data/quick-results
      memory_scale=0.1 cross_space_gb=1
      ;;
    --memory) memory=true ;;
    *)
      echo "usage: bench/peers/run.sh [--quick] [--memory]" >&2
      exit 2
      ;;
  esac
done
workloads=(W1 W2 W3 W4 W5 W6 W7 W8)
fast_tools=(natjoin floor duckdb duckdb-1t sort+join)
slow_tools=(sqlite miller pandas)

install_tools() {
  source ../../.ci/lib.sh
  need_packages cmake ninja-build g++ time sqlite3 miller python3-pandas \
    python3-matplotlib
  command -v npm >/dev/null || need_packages nodejs npm
  [ -d node_modules/@duckdb/node-api ] || npm ci --no-audit --no-fund
}

build_natjoin() {
  (cd ../.. && cmake --preset bench >/dev/null &&
    cmake --build --preset bench --target natjoin -j 2 >/dev/null)
}

# generate DIR SCALE [WORKLOADS]: makes the workloads unless DIR already
# holds them from the current gen.py.
generate() {
  local stamp
  stamp=$(md5sum <gen.py)
  [ "$(cat "$1/stamp" 2>/dev/null)" = "$stamp" ] && return
  rm -rf "$1"
  echo "generating $1"
  /usr/bin/python3 gen.py "$1" --scale "$2" ${3:+--only "$3"}
  echo "$stamp" >"$1/stamp"
}

# check TOOL DIR OUT: prints ok when the result is right, else what is wrong.
check() {
  if [ "$1" = floor ]; then
    echo ok
  elif [ -e "$2/expected.md5" ]; then
    [ "$(md5sum <"$3" | cut -d' ' -f1)" = "$(cat "$2/expected.md5")" ] &&
      echo ok || echo "output differs from the expected bytes (MD5)"
  elif [ "$1" = natjoin ]; then
    cat "$2/input.txt" "$2/expected.txt" | cmp -s - "$3" && echo ok ||
      echo "output differs from the expected bytes"
  elif [ ! -e "$3" ]; then
    echo "no output"
  else
    local rows want
    rows=$(($(wc -l <"$3") - 1))
    want=$(cat "$2/rows")
    [ "$rows" = "$want" ] && echo ok || echo "$rows rows, expected $want"
  fi
}

# measure TOOL WORKLOAD DIR: one timed run, appended to the raw results as
# workload, tool, seconds, peak kB, check.
measure() {
  local tool=$1 workload=$2 dir=$3 out=$data/out start us status
  start=${EPOCHREALTIME/./}
  if /usr/bin/time -f %M -o "$raw/peak" ./tools.sh "$tool" "$workload" \
    "$dir" "$out" >"$raw/log" 2>&1; then
    us=$((${EPOCHREALTIME/./} - start))
    status=$(check "$tool" "$dir" "$out")
  else
    us=$((${EPOCHREALTIME/./} - start))
    status="failed: $(grep -v 'exited with' "$raw/log" | tail -1)"
  fi
  rm -f "$out"
  printf '%s\t%s\t%d.%06d\t%s\t%s\n' "$workload" "$tool" \
    $((us / 1000000)) $((us % 1000000)) "$(tail -1 "$raw/peak")" "$status" \
    >>"$raw/runs.tsv"
  [ "$status" = ok ] || echo "  $workload $tool: $status"
}

# bench WORKLOAD DIR TOOL...: the tools in turn, run after run.
bench() {
  local workload=$1 dir=$2 i tool
  shift 2
  echo "$workload"
  for ((i = 0; i < runs; i++)); do
    for tool in "$@"; do
      if [[ " ${slow_tools[*]} " != *" $tool "* ]] || ((i < slow_runs)); then
        measure "$tool" "$workload" "$dir"
      fi
    done
  done
}

# free_gb: the space left on the disk of bench/peers/data, in GB.
free_gb() { df --output=avail -BG "$bench/data" | tail -1 | tr -dc 0-9; }

# skip WORKLOAD WHY: records a figure that was not measured.
skip() {
  printf '%s\tnatjoin\t0\t0\tskipped: %s\n' "$1" "$2" >>"$raw/runs.tsv"
  echo "$1: skipped: $2"
}

# bench_memory DIR: natjoin alone on the memory figures, run after run.
bench_memory() {
  local figures=(cross-20k fold-16k) free i figure
  echo "memory figures"
  free=$(free_gb)
  if ((free < cross_space_gb)); then
    skip cross-20k "$free GB free on the disk of bench/peers/data, $cross_space_gb GB needed"
    figures=(fold-16k)
  fi
  for ((i = 0; i < slow_runs; i++)); do
    for figure in "${figures[@]}"; do
      measure natjoin "$figure" "$1/$figure"
    done
  done
}

install_tools
build_natjoin
data=$bench/data/x$scale
growth=$bench/data/x$growth_scale-W1
memory_data=$bench/data/memory-x$memory_scale
generate "$data" "$scale"
generate "$growth" "$growth_scale" W1
if $memory; then
  generate "$memory_data" "$memory_scale" cross-20k,fold-16k
fi

raw=$bench/$results/raw
mkdir -p "$raw"
: >"$raw/runs.tsv"
for workload in "${workloads[@]}"; do
  bench "$workload" "$data/$workload" "${fast_tools[@]}" "${slow_tools[@]}"
done
bench "W1 x4" "$growth/W1" natjoin floor
if $memory; then
  bench_memory "$memory_data"
fi

/usr/bin/python3 report.py "$raw/runs.tsv" "$data" "$results" \
  --scale "$scale" --growth-scale "$growth_scale" \
  --memory-data "$memory_data" --memory-scale "$memory_scale"
cat "$results/results.md"
