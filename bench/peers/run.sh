#!/usr/bin/env bash
# Benchmarks natjoin against its peers on the workloads W1..W8 of gen.py:
# every tool reads the tables, joins them and writes the whole result to a
# file (tools.sh holds each tool's command). Each run is timed (wall time and
# peak memory) and its result checked: natjoin's output byte for byte, the
# peers' by row count. W1 is also run at four times its size to show growth.
# Writes results.md and chart.png into bench/peers/results/.
#
# Usage: bench/peers/run.sh [--quick] [--memory] [--scale-series]
#                           [--memory-limited]
#   --quick   tables at 1/20 of the default sizes and fewer runs, to try the
#             script out; its results go to bench/peers/data/quick-results/.
#   --memory  also measures natjoin alone on the memory figures of gen.py:
#             cross-20k (its 4.4 GB output needs 20 GB free on the disk of
#             bench/peers/data, or it is skipped) and fold-16k. With --quick
#             they are made at 1/10 of their size.
#   --scale-series
#             natjoin, DuckDB with 2 threads and sort + join on W1's shape at
#             1M, 4M, 16M and 64M rows per table, W2's at 800k x 16M rows
#             and W4's at 16M rows per table, made by gen_large.py. A size
#             whose data and outputs would not fit the free space of
#             bench/peers/data is skipped with a note. Writes scale.md and
#             scale.png.
#   --memory-limited
#             natjoin alone on the 16M-row W1 and W2 of the scale series, in
#             a memory cgroup of 512 MiB (when the machine lets the script
#             make one), under `ulimit -v 1048576`, and unlimited. Writes
#             memory-limited.md.
# The last two run instead of the workloads above (unless --memory asks for
# them too); with --quick, at a thousandth of their rows.
set -euo pipefail
cd "$(dirname "$0")"
bench=$PWD

scale=1 growth_scale=4 runs=5 slow_runs=3 results=results
memory=false memory_scale=1 cross_space_gb=20
scale_series=false memory_limited=false million=1000000 check_large=
for option in "$@"; do
  case $option in
    --quick)
      scale=0.05 growth_scale=0.2 runs=3 slow_runs=1 results=data/quick-results
      memory_scale=0.1 cross_space_gb=1 million=1000 check_large=--check
      ;;
    --memory) memory=true ;;
    --scale-series) scale_series=true ;;
    --memory-limited) memory_limited=true ;;
    *)
      echo "usage: bench/peers/run.sh [--quick] [--memory] [--scale-series]" \
        "[--memory-limited]" >&2
      exit 2
      ;;
  esac
done
peers=true
if ! $memory && { $scale_series || $memory_limited; }; then
  peers=false
fi
workloads=(W1 W2 W3 W4 W5 W6 W7 W8)
fast_tools=(natjoin floor duckdb duckdb-1t sort+join)
slow_tools=(sqlite miller pandas)

# The scale series: W1 at these millions of rows per table, W2 and W4 at
# scale_millions million (W2's larger table; its smaller one has 1/20 of them).
key_millions=(1 4 16 64) scale_millions=16
scale_tools=(natjoin duckdb-2t sort+join)
# Bytes of disk a workload of gen_large.py takes per row of its largest
# table, with its outputs and sort's temporary files: measured at 1M rows and
# rounded up for the longer numbers of larger tables.
declare -A bytes_per_row=([W1]=220 [W2]=140 [W4]=300)
# The memory-limited series: its limits, and the runs of each mode.
cgroup_mib=512 vmem_kb=1048576 limited_runs=$slow_runs
limited_modes=(cgroup ulimit unlimited)

install_tools() {
  # shellcheck source=SCRIPTDIR/../../.ci/lib.sh
  source ../../.ci/lib.sh
  need_packages cmake ninja-build g++ time sqlite3 miller python3-pandas \
    python3-matplotlib python3-numpy
  command -v npm >/dev/null || need_packages nodejs npm
  [ -d node_modules/@duckdb/node-api ] || npm ci --no-audit --no-fund
}

build_natjoin() {
  (cd ../.. && cmake --preset bench >/dev/null &&
    cmake --build --preset bench --target natjoin -j 2 >/dev/null)
}

# stamp FILE...: the digest of the generator FILEs, kept in a directory
# they made.
stamp() { cat "$@" | md5sum; }

# fresh DIR FILE...: whether DIR holds what the current generator FILEs made.
fresh() { [ "$(cat "$1/stamp" 2>/dev/null)" = "$(stamp "${@:2}")" ]; }

# generate DIR SCALE [WORKLOADS]: makes the workloads unless DIR already
# holds them from the current gen.py.
generate() {
  fresh "$1" gen.py && return
  rm -rf "$1"
  echo "generating $1"
  /usr/bin/python3 gen.py "$1" --scale "$2" ${3:+--only "$3"}
  stamp gen.py >"$1/stamp"
}

# generate_large DIR SHAPE ROWS: makes the workload with gen_large.py unless
# DIR already holds it from the current gen_large.py and gen.py.
generate_large() {
  fresh "$1" gen_large.py gen.py && return
  rm -rf "$1"
  echo "generating $1"
  /usr/bin/python3 gen_large.py "$1" "$2" "$3" $check_large
  stamp gen_large.py gen.py >"$1/stamp"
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

# measure TOOL WORKLOAD DIR: one timed run, appended to the raw results
# ($runs_tsv) as workload, tool, seconds, peak kB, check. The shape of the
# workload, which tells tools.sh what to join, is the name of DIR.
measure() {
  local tool=$1 workload=$2 dir=$3 out=$bench/data/out start us status
  start=${EPOCHREALTIME/./}
  if /usr/bin/time -f %M -o "$raw/peak" ./tools.sh "$tool" "${dir##*/}" \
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
    >>"$runs_tsv"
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
free_gb() {
  mkdir -p "$bench/data"
  df --output=avail -BG "$bench/data" | tail -1 | tr -dc 0-9
}

# skip WORKLOAD WHY TOOL...: records a figure the TOOLs were not measured on.
skip() {
  local tool
  for tool in "${@:3}"; do
    printf '%s\t%s\t0\t0\tskipped: %s\n' "$1" "$tool" "$2" >>"$runs_tsv"
  done
  echo "$1: skipped: $2"
}

# bench_memory DIR: natjoin alone on the memory figures, run after run.
bench_memory() {
  local figures=(cross-20k fold-16k) free i figure
  echo "memory figures"
  free=$(free_gb)
  if ((free < cross_space_gb)); then
    skip cross-20k "$free GB free on the disk of bench/peers/data, $cross_space_gb GB needed" \
      natjoin
    figures=(fold-16k)
  fi
  for ((i = 0; i < slow_runs; i++)); do
    for figure in "${figures[@]}"; do
      measure natjoin "$figure" "$1/$figure"
    done
  done
}

# run_peers: the workloads W1..W8 and W1 x4, with --memory the memory
# figures; writes results.md and chart.png.
run_peers() {
  local data=$bench/data/x$scale growth=$bench/data/x$growth_scale-W1
  local memory_data=$bench/data/memory-x$memory_scale workload
  generate "$data" "$scale"
  generate "$growth" "$growth_scale" W1
  if $memory; then
    generate "$memory_data" "$memory_scale" cross-20k,fold-16k
  fi
  runs_tsv=$raw/runs.tsv
  : >"$runs_tsv"
  for workload in "${workloads[@]}"; do
    bench "$workload" "$data/$workload" "${fast_tools[@]}" "${slow_tools[@]}"
  done
  bench "W1 x4" "$growth/W1" natjoin floor
  if $memory; then
    bench_memory "$memory_data"
  fi
  /usr/bin/python3 report.py "$runs_tsv" "$data" "$results" \
    --scale "$scale" --growth-scale "$growth_scale" \
    --memory-data "$memory_data" --memory-scale "$memory_scale"
  cat "$results/results.md"
}

# rows_name ROWS: ROWS written short, as 800k or 16M.
rows_name() {
  if (($1 % 1000000 == 0)); then
    echo "$(($1 / 1000000))M"
  elif (($1 % 1000 == 0)); then
    echo "$(($1 / 1000))k"
  else
    echo "$1"
  fi
}

# large_dir SHAPE ROWS: the directory of a workload of gen_large.py; its
# name is the shape, for tools.sh.
large_dir() { echo "$bench/data/large-$2/$1"; }

# fits SHAPE ROWS DIR: whether the workload of gen_large.py in DIR, its
# outputs and sort's temporary files fit in the free space of
# bench/peers/data, counting what DIR already holds of it; else says why not.
fits() {
  local need free held=0
  need=$((bytes_per_row[$1] * $2))
  if fresh "$3" gen_large.py gen.py; then
    held=$(du -sb "$3" | cut -f1)
  fi
  mkdir -p "$bench/data"
  free=$(df --output=avail -B1 "$bench/data" | tail -1 | tr -dc 0-9)
  ((free + held >= need)) && return
  echo "about $(((need - held) / 1000000000)) GB of disk needed," \
    "$((free / 1000000000)) GB free on the disk of bench/peers/data"
  return 1
}

# scale_workload NAME SHAPE ROWS: the tools of the scale series in turn, run
# after run, on the workload of gen_large.py, which is made first; noted in
# the list of the series' workloads, or skipped when it would not fit on the
# disk.
scale_workload() {
  local name=$1 shape=$2 rows=$3 dir why runs=$runs
  dir=$(large_dir "$shape" "$rows")
  printf '%s\t%s\t%s\t%s\n' "$name" "$shape" "$rows" "$dir" \
    >>"$raw/scale-workloads.tsv"
  if ! why=$(fits "$shape" "$rows" "$dir"); then
    skip "$name" "$why" "${scale_tools[@]}"
    return
  fi
  generate_large "$dir" "$shape" "$rows"
  # bench reads runs: fewer runs of the tables larger than the others.
  ((rows <= scale_millions * million)) || runs=$slow_runs
  bench "$name" "$dir" "${scale_tools[@]}"
}

# run_scale_series: the scale series; writes scale.md and scale.png.
run_scale_series() {
  local millions rows=$((scale_millions * million))
  runs_tsv=$raw/scale.tsv
  : >"$runs_tsv"
  : >"$raw/scale-workloads.tsv"
  for millions in "${key_millions[@]}"; do
    scale_workload "W1 $(rows_name $((millions * million)))" W1 \
      $((millions * million))
  done
  scale_workload "W2 $(rows_name "$rows")" W2 "$rows"
  scale_workload "W4 $(rows_name "$rows")" W4 "$rows"
  /usr/bin/python3 report_series.py scale "$runs_tsv" \
    "$raw/scale-workloads.tsv" "$results"
  cat "$results/scale.md"
}

# find_cgroup: sets cgroup_parent to the directory to make memory cgroups
# in, and cgroup_version to v1 or v2; else sets cgroup_note to why there is
# none and fails. Under cgroup v1 they go inside the script's own memory
# cgroup, so that any limit around the script still holds.
find_cgroup() {
  local own group
  if grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    cgroup_version=v2 cgroup_parent=/sys/fs/cgroup
    if ! grep -qw memory "$cgroup_parent/cgroup.subtree_control"; then
      cgroup_note="the memory controller is not enabled for the children"
      cgroup_note+=" of $cgroup_parent"
      return 1
    fi
  elif [ -e /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
    own=$(sed -n 's/^[0-9]*:memory://p' /proc/self/cgroup)
    cgroup_version=v1 cgroup_parent=/sys/fs/cgroup/memory${own%/}
  else
    cgroup_note="no cgroup memory controller at /sys/fs/cgroup (v2) or"
    cgroup_note+=" /sys/fs/cgroup/memory (v1)"
    return 1
  fi
  if ! group=$(make_cgroup 2>&1); then
    cgroup_note="cannot make a memory cgroup in $cgroup_parent: $group"
    return 1
  fi
  rmdir "$group"
}

# make_cgroup: makes a memory cgroup limited to cgroup_mib MiB and prints
# its directory.
make_cgroup() {
  local dir=$cgroup_parent/natjoin-bench-$$
  mkdir "$dir" || return
  if ! limit_cgroup "$dir" $((cgroup_mib << 20)); then
    rmdir "$dir"
    return 1
  fi
  echo "$dir"
}

# limit_cgroup DIR BYTES: limits the memory of the cgroup DIR to BYTES, and
# its memory and swap together to BYTES too.
limit_cgroup() {
  if [ "$cgroup_version" = v2 ]; then
    echo "$2" >"$1/memory.max" || return
    [ ! -e "$1/memory.swap.max" ] || echo 0 >"$1/memory.swap.max"
  else
    echo "$2" >"$1/memory.limit_in_bytes" || return
    [ ! -e "$1/memory.memsw.limit_in_bytes" ] ||
      echo "$2" >"$1/memory.memsw.limit_in_bytes"
  fi
}

# cgroup_peak DIR: the most memory the cgroup DIR has used, in bytes, page
# cache included, or - when the kernel does not say.
cgroup_peak() {
  local file
  for file in memory.peak memory.max_usage_in_bytes; do
    if [ -e "$1/$file" ]; then
      cat "$1/$file"
      return
    fi
  done
  echo -
}

# remove_cgroup: removes the cgroup of the run under way, if any.
remove_cgroup() {
  if [ -n "${limited_group:-}" ]; then
    rmdir "$limited_group"
    limited_group=
  fi
}

# run_limited MODE DIR OUT: runs natjoin on the workload in DIR under GNU
# time, in the cgroup limited_group, under ulimit -v, or unlimited.
run_limited() {
  local command=(/usr/bin/time -f %M -o "$raw/peak" ./tools.sh natjoin
    "${2##*/}" "$2" "$3")
  case $1 in
    cgroup)
      # shellcheck disable=SC2016 # expanded by the shell moved into the cgroup
      bash -c 'echo $$ >"$1/cgroup.procs" && exec "${@:2}"' cgroup \
        "$limited_group" "${command[@]}"
      ;;
    ulimit) (ulimit -v "$vmem_kb" && exec "${command[@]}") ;;
    unlimited) "${command[@]}" ;;
  esac
}

# measure_limited MODE WORKLOAD DIR: one run of natjoin as MODE says,
# appended to the raw results as workload, mode, seconds, peak kB (GNU
# time's), the cgroup's peak bytes (- without one), exit status, check (ok,
# what is wrong with the output, or the first line of the failure's
# message).
measure_limited() {
  local mode=$1 workload=$2 dir=$3 out=$bench/data/out start us status=0
  local peak group_peak=- check
  if [ "$mode" = cgroup ]; then
    limited_group=$(make_cgroup)
  fi
  rm -f "$raw/peak"
  start=${EPOCHREALTIME/./}
  run_limited "$mode" "$dir" "$out" >"$raw/log" 2>&1 || status=$?
  us=$((${EPOCHREALTIME/./} - start))
  peak=$(tail -1 "$raw/peak" 2>/dev/null) || peak=0
  if [ "$mode" = cgroup ]; then
    group_peak=$(cgroup_peak "$limited_group")
    remove_cgroup
  fi
  if ((status == 0)); then
    check=$(check natjoin "$dir" "$out")
  else
    check=$(head -1 "$raw/log")
    [ -n "$check" ] || check=$(head -1 "$raw/peak" 2>/dev/null) || check=
  fi
  rm -f "$out"
  printf '%s\t%s\t%d.%06d\t%s\t%s\t%d\t%s\n' "$workload" "$mode" \
    $((us / 1000000)) $((us % 1000000)) "$peak" "$group_peak" "$status" \
    "${check//$'\t'/ }" >>"$raw/memory-limited.tsv"
  [ "$check" = ok ] || echo "  $workload $mode: exit status $status: $check"
}

# skip_limited WORKLOAD MODE WHY: records a run of the memory-limited series
# that was not made.
skip_limited() {
  printf '%s\t%s\t0\t0\t-\t-\tskipped: %s\n' "$1" "$2" "$3" \
    >>"$raw/memory-limited.tsv"
  echo "$1 $2: skipped: $3"
}

# run_memory_limited: the memory-limited series, the modes in turn on each
# workload, run after run; writes memory-limited.md.
run_memory_limited() {
  local rows=$((scale_millions * million)) shape name dir why names=() dirs=()
  local modes=("${limited_modes[@]}") i k mode
  : >"$raw/memory-limited.tsv"
  echo "memory-limited series"
  find_cgroup || modes=(ulimit unlimited)
  for shape in W1 W2; do
    name="$shape $(rows_name "$rows")"
    dir=$(large_dir "$shape" "$rows")
    if why=$(fits "$shape" "$rows" "$dir"); then
      generate_large "$dir" "$shape" "$rows"
      names+=("$name")
      dirs+=("$dir")
      [ "${modes[0]}" = cgroup ] || skip_limited "$name" cgroup "$cgroup_note"
    else
      for mode in "${limited_modes[@]}"; do
        skip_limited "$name" "$mode" "$why"
      done
    fi
  done
  for ((i = 0; i < limited_runs; i++)); do
    for k in "${!names[@]}"; do
      for mode in "${modes[@]}"; do
        measure_limited "$mode" "${names[k]}" "${dirs[k]}"
      done
    done
  done
  /usr/bin/python3 report_series.py memory-limited \
    "$raw/memory-limited.tsv" "$results" --cgroup-mib "$cgroup_mib" \
    --vmem-kb "$vmem_kb"
  cat "$results/memory-limited.md"
}

install_tools
build_natjoin
raw=$bench/$results/raw
mkdir -p "$raw"
trap remove_cgroup EXIT
if $peers; then
  run_peers
fi
if $scale_series; then
  run_scale_series
fi
if $memory_limited; then
  run_memory_limited
fi
