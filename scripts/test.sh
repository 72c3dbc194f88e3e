#!/usr/bin/env bash
# Builds zeltoken and runs the whole test suite:
#   1. the format and layering checks (scripts/check-format.sh, scripts/check-layers.py), the
#      ordinary build (dev preset) and every test;
#   2. the optimised build (release preset) and every test: GCC reports some warnings only
#      when it optimises, and timing-dependent code runs at its shipping speed;
#   3. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer (asan preset);
#   4. the threaded tests under ThreadSanitizer (tsan preset, label "threads");
#   5. each fuzz harness for a bounded time (FUZZ_SECONDS; by default 60 s, less on a machine
#      with fewer cores than harnesses: see scripts/fuzz.sh).
# ZEL_STAGES picks stages, e.g. ZEL_STAGES="dev" for a quick run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

stages=${ZEL_STAGES:-"dev release asan tsan fuzz"}
jobs=$(nproc)
# ctest runs three tests per core (at most eight more than the cores): most tests spend their
# time waiting (for a server, a child process, a time-out, a keyring), so on two cores -j 6 runs
# the dev suite in about 42 s where -j 2 takes 74 s (release 37 s against 66 s, asan 97 s
# against 110 s). The long tests carry a COST so that ctest starts them first. ZEL_TEST_JOBS
# overrides.
test_jobs=$((jobs * 3))
[ "$test_jobs" -gt $((jobs + 8)) ] && test_jobs=$((jobs + 8))
test_jobs=${ZEL_TEST_JOBS:-$test_jobs}
logdir=build/test-logs
mkdir -p "$logdir"
passed=0
failed=0
# The failed tests of every stage, repeated at the end: a CI log is often read from its tail.
failures=""

# Runs ctest with the given arguments and adds its counts to the totals.
run_ctest() {
  local name=$1
  shift
  local log="$logdir/$name.log"
  local status=0
  ctest "$@" -j "$test_jobs" 2>&1 | tee "$log" || status=$?
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "zeltoken: ctest ($name) gave no summary" >&2
    failed=$((failed + 1))
    failures+="$name: ctest gave no summary"$'\n'
    return 0
  fi
  local total bad
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$bad" -ne 0 ]; then
    failures+="$name:"$'\n'"$(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$log")"$'\n'
  fi
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    failed=$((failed + 1))
  fi
}

# Runs one of the tree's checks (a command that lists what it finds and exits non-zero on a
# finding), counted as one test: its findings go to the "failed:" lines at the end.
run_check() {
  local name=$1
  shift
  local log="$logdir/$name.log"
  local status=0
  "$@" 2>&1 | tee "$log" || status=$?
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+="$name:"$'\n'"$(grep -E '^  ' "$log" || sed 's/^/  /' "$log")"$'\n'
  fi
}

# Configures and builds the whole tree of a preset. One job more than the cores: a compile waits
# for its files and each test executable's link is followed by a run that lists its tests, so on
# two cores -j 3 built the dev preset in 266 s where -j 2 took 307 s.
build_jobs=$((jobs + 1))
build() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$build_jobs" "$@"
}

for stage in $stages; do
  echo "=== stage: $stage ==="
  case $stage in
    dev)
      # The tree's own checks first, a second or two: clang-format 14 over every C++ file, and
      # no include that climbs a layer (docs/DESIGN.md).
      run_check format scripts/check-format.sh
      run_check layers python3 scripts/check-layers.py
      build dev
      run_ctest dev --preset dev
      ;;
    release)
      build release
      run_ctest release --preset release
      ;;
    asan)
      build asan
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest asan --preset asan
      ;;
    tsan)
      build tsan
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan --preset tsan -L threads
      ;;
    fuzz)
      if [ -x scripts/fuzz.sh ]; then
        if scripts/fuzz.sh; then
          passed=$((passed + 1))
        else
          failed=$((failed + 1))
          failures+="fuzz: a harness failed (its output is above)"$'\n'
        fi
      fi
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done

echo
if [ -n "$failures" ]; then
  printf 'failed:\n%s' "$failures"
fi
echo "summary: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
