#!/usr/bin/env bash
# Builds the fuzz preset (clang 14, libFuzzer, ASan + UBSan) and runs every harness for a bounded
# time over a copy of its committed corpus. Fails when any harness finds a crash, a leak or a
# time-out. Usage: scripts/fuzz.sh [HARNESS...]   (default: all of them)
#   FUZZ_SECONDS  time per harness (default: 60, less when the harnesses must queue, see below)
#   FUZZ_WALL     without FUZZ_SECONDS: the stage's run time to aim for when there are fewer
#                 cores than harnesses (default 150); each harness gets FUZZ_WALL / rounds
#                 seconds, at least 20 and at most 60
#   FUZZ_BUILD    build folder (default build/fuzz, the preset's)
#   FUZZ_JOBS     build jobs and harnesses run at once (default nproc)
# A finding is kept in $FUZZ_BUILD/findings/<harness>/; add it to fuzz/corpus/<harness>/ with
# the fix so the ordinary suite replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD:-build/fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

mapfile -t all < <(ls fuzz/corpus)
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=("${all[@]}")
fi

# The harnesses run $jobs at a time, so the stage takes rounds x seconds. With enough cores every
# harness gets a minute; on a small machine each gets a share of FUZZ_WALL instead.
if [ -n "${FUZZ_SECONDS:-}" ]; then
  seconds=$FUZZ_SECONDS
else
  rounds=$(((${#harnesses[@]} + jobs - 1) / jobs))
  seconds=$((${FUZZ_WALL:-150} / rounds))
  [ "$seconds" -gt 60 ] && seconds=60
  [ "$seconds" -lt 20 ] && seconds=20
fi

if [ "$build" = build/fuzz ]; then
  cmake --preset fuzz >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DZEL_SANITIZE=address -DZEL_BUILD_FUZZ=ON \
    -DZEL_BUILD_GUI=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
fi
targets=()
for h in "${harnesses[@]}"; do
  targets+=("zel_fuzz_$h")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Runs one harness; its verdict is the exit status, its output goes to its log.
run_one() {
  local h=$1
  local work="$build/fuzz-run/$h"
  local findings="$build/findings/$h"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  # New inputs go to the work copy; the committed corpus only changes by hand.
  cp fuzz/corpus/"$h"/* "$work"/
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/zel_fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" "$work" \
    >"$build/fuzz-run/$h.log" 2>&1
}

# The harnesses are independent: as many run at once as there are cores, so the stage takes
# about (harnesses / cores) x FUZZ_SECONDS.
mkdir -p "$build/fuzz-run"
declare -A pids=()
for h in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  echo "== $h: ${seconds}s"
  run_one "$h" &
  pids[$h]=$!
done

failed=()
for h in "${harnesses[@]}"; do
  if wait "${pids[$h]}"; then
    grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz-run/$h.log" | sed "s/^/$h: /" || true
  else
    failed+=("$h")
    echo "!! $h failed; last lines of $build/fuzz-run/$h.log:"
    tail -n 40 "$build/fuzz-run/$h.log"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz findings in: ${failed[*]} (inputs under $build/findings/)"
  exit 1
fi
echo "fuzz: no findings in ${harnesses[*]}"
