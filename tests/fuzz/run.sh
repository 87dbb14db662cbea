#!/usr/bin/env bash
# Builds the fuzz targets (clang, LDM_FUZZ=ON, in a build directory of their
# own) and runs them, then prints per target the executions, the coverage
# and the findings.
#
#   tests/fuzz/run.sh --smoke              # CI: a fixed number of runs from each corpus
#   tests/fuzz/run.sh --time 600 [--jobs 2] [fuzz_damaged ...]
#
# Options:
#   --smoke        a few thousand runs per target from its seeds and regression
#                  cases, nothing kept; exit status 1 on any finding
#   --time S       fuzz each target for S seconds (default 60), keeping what it
#                  finds in <build>/tests/fuzz/work/<target>
#   --runs N       fuzz each target for N executions instead
#   --jobs N       fuzzing processes per target (default 1): each runs in
#                  process, sharing the target's corpus with the others, and
#                  starts again after a finding until the time or the runs
#                  are spent
#   --build DIR    the build directory (default build-fuzz)
# Findings (crash-*, timeout-*, oom-*, slow-unit-* when they end the run) are
# written to <build>/tests/fuzz/findings/<target>; keep the input of a fixed
# finding in tests/fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

build=build-fuzz
mode=time
seconds=60
runs=0
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) mode=smoke ;;
    --time) mode=time; seconds=$2; shift ;;
    --runs) mode=runs; runs=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --build) build=$2; shift ;;
    -h|--help) sed -n 2,20p "$0"; exit 0 ;;
    fuzz_*) targets+=("$1") ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_command fuzz_ddm fuzz_damaged fuzz_load)

# clang, or Debian's clang-14 without the unversioned names.
cxx=clang++ cc=clang
command -v clang++ >/dev/null || { cxx=clang++-14; cc=clang-14; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLDM_FUZZ=ON -DLDM_TESTS=OFF \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$build" -j "${LDM_FUZZ_BUILD_JOBS:-8}" >/dev/null

# Runs per target in the smoke run: the slow targets (a file family per
# input) get fewer.
smokeRuns() {
  case $1 in
    fuzz_damaged|fuzz_load) echo 300 ;;
    *) echo 2000 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
bin=$src/$build/tests/fuzz
[[ $build = /* ]] && bin=$build/tests/fuzz

# One fuzzing process: runs the target until its share of the time (or of
# the runs) is spent, again after each finding, appending to its log.
worker() {
  local t=$1 log=$2 left=$3
  shift 3
  local start=$SECONDS done=0 prev
  : >"$log"
  while :; do
    local limit
    if [ "$mode" = runs ]; then
      limit=-runs=$((left - done))
    else
      limit=-max_total_time=$((left - (SECONDS - start)))
    fi
    "$bin/$t" "$limit" "$@" >>"$log" 2>&1 || true
    echo "worker: round ended" >>"$log"
    prev=$done
    done=$(execsOf "$log")
    # A round that ran nothing (the start-up failed) is not tried again.
    [ "$done" -gt "$prev" ] || break
    if [ "$mode" = runs ]; then [ "$done" -lt "$left" ] || break
    else [ $((SECONDS - start)) -lt $((left - 5)) ] || break; fi
  done
}

# Executions in a worker's log: each round's final count (or, for a round
# that ended on a finding, its last status line), summed.
execsOf() {
  awk '/^#[0-9]+[: \t]/ {x=$1; sub("#","",x); sub(":","",x); n=x+0}
       /stat::number_of_executed_units:/ {n=$2+0}
       /^worker: round ended/ {s+=n; n=0}
       END {print s+n}' "$1"
}

failed=0
printf '%-14s %12s %8s %8s  %s\n' target executions cov ft findings
for t in "${targets[@]}"; do
  seeds=$bin/seeds/$t
  kept=$src/tests/fuzz/corpus/$t
  mkdir -p "$kept"
  findings=$bin/findings/$t
  mkdir -p "$findings"
  log=$bin/$t.log
  args=(-timeout=20 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/")
  before=$(ls "$findings" | wc -l)
  rc=0
  if [ "$mode" = smoke ]; then
    work=$(mktemp -d)
    "$bin/$t" "${args[@]}" -runs="$(smokeRuns "$t")" -seed=1 "$work" "$seeds" "$kept" >"$log" 2>&1 || rc=$?
    rm -rf "$work"
    execs=$(execsOf "$log")
    logs=("$log")
  else
    work=$bin/work/$t
    mkdir -p "$work"
    share=$seconds
    [ "$mode" = runs ] && share=$(( (runs + jobs - 1) / jobs ))
    logs=()
    for j in $(seq 1 "$jobs"); do
      logs+=("$bin/$t.$j.log")
      worker "$t" "$bin/$t.$j.log" "$share" "${args[@]}" -seed=$((j * 7919 + RANDOM)) "$work" "$seeds" "$kept" &
    done
    wait
    execs=0
    for l in "${logs[@]}"; do execs=$((execs + $(execsOf "$l"))); done
    cat "${logs[@]}" >"$log"
  fi
  after=$(ls "$findings" | wc -l)
  cov=$(for l in "${logs[@]}"; do grep -oE 'cov: [0-9]+' "$l" | tail -1 | awk '{print $2}'; done | sort -n | tail -1)
  ft=$(for l in "${logs[@]}"; do grep -oE 'ft: [0-9]+' "$l" | tail -1 | awk '{print $2}'; done | sort -n | tail -1)
  new=$((after - before))
  printf '%-14s %12s %8s %8s  %s\n' "$t" "$execs" "${cov:-?}" "${ft:-?}" "$new"
  if [ "$rc" -ne 0 ] || [ "$new" -gt 0 ]; then
    failed=1
    echo "  $t: exit status $rc; log $log; findings in $findings" >&2
    grep -E 'ERROR|SUMMARY|finding:|shared area after|runtime error' "$log" | head -5 >&2 || true
  fi
done
exit $failed
