#!/usr/bin/env bash
# Sets up the machine and runs every test: the Release build with all unit
# and integration tests, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a bounded time.
#
# scripts/run-tests.sh --repeat N [--cpus LIST]
#   Hunts timing-dependent tests instead: builds the Release and sanitizer
#   trees as above, then runs the Release suite and the sanitizer unit suite
#   N times under hostile scheduling (twice as many ctest jobs as CPUs, and a
#   CPU hog of one worker per CPU beside them), and prints a table of every
#   test that failed at least once. With --cpus (a taskset list, such as 0,1)
#   the tests and the hog share only those CPUs. Exits non-zero if any test
#   failed. No fuzzing, no package stage.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

repeat=0
cpus=""
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat="${2:?--repeat needs a number of runs}"; shift 2 ;;
    --cpus) cpus="${2:?--cpus needs a CPU list, such as 0,1}"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-tests.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case "$repeat" in ''|*[!0-9]*) echo "run-tests.sh: --repeat needs a number of runs, not '$repeat'" >&2; exit 2 ;; esac
if [ -n "$cpus" ] && [ "$repeat" -eq 0 ]; then
  echo "run-tests.sh: --cpus applies to --repeat only" >&2; exit 2
fi

jobs="$(nproc)"
# with ccache installed, a clone in another directory reuses what an earlier
# build of the same sources compiled
export CCACHE_BASEDIR="$here"
# and the debug builds too: their objects would otherwise be keyed by the
# directory of the clone (only the paths inside the debug information differ)
export CCACHE_NOHASHDIR=1
fuzz_seconds="${KORVEL_FUZZ_SECONDS:-30}"

# Wall time of each stage, printed at the end (also when a stage fails), so
# that the time a CI run takes stays visible as the project grows.
stage_names=()
stage_seconds=()
stage_name=""
stage_started=0
run_started=$SECONDS
end_stage() {
  if [ -n "$stage_name" ]; then
    stage_names+=("$stage_name")
    stage_seconds+=($((SECONDS - stage_started)))
    stage_name=""
  fi
}
stage() {
  end_stage
  stage_name="$1"
  stage_started=$SECONDS
  echo "== $1"
}
print_stage_times() {
  local status=$?
  end_stage
  echo "== Stage times"
  local i
  for i in "${!stage_names[@]}"; do
    printf '%6d s  %s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"
  done
  printf '%6d s  in all\n' $((SECONDS - run_started))
  return $status
}
trap print_stage_times EXIT

stage "Setup"
bash scripts/setup.sh

stage "Emulator self-tests"
npm test --prefix tests/tools/mfa_emulator
npm test --prefix tests/tools/entra_emulator

build_release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j "$jobs"
}
build_sanitizer() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON
  local unit_targets
  unit_targets=$(cmake --build build-asan --target help | sed -n 's/^\(unit_[a-z_]*\): .*/\1/p' | sort -u)
  # shellcheck disable=SC2086
  cmake --build build-asan -j "$jobs" --target $unit_targets
}
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

# One ctest run of a suite in the repeat mode; the names of the tests that
# failed are appended to $failures as "suite<TAB>test".
run_suite_once() {
  local suite="$1" dir="$2" timeout="$3"; shift 3
  local log="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$log"
  if ! "${pin[@]}" env "${sanitizer_env[@]}" ctest --test-dir "$dir" -j "$((2 * cpu_count))" --timeout "$timeout" \
      --output-on-failure "$@" >"$round_logs/$suite.$round.log" 2>&1; then
    if [ -s "$log" ]; then
      sed "s/^[0-9]*:/$suite\t/" "$log" >>"$failures"
    else
      printf '%s\t%s\n' "$suite" "(ctest itself failed, see $round_logs/$suite.$round.log)" >>"$failures"
    fi
  fi
}

repeat_under_load() {
  pin=()
  cpu_count="$jobs"
  if [ -n "$cpus" ]; then
    pin=(taskset -c "$cpus")
    cpu_count="$(taskset -c "$cpus" nproc)"
  fi
  round_logs="$here/build/repeat-logs"
  failures="$round_logs/failures.tsv"
  rm -rf "$round_logs"
  mkdir -p "$round_logs"
  : >"$failures"
  "${pin[@]}" stress-ng --cpu "$cpu_count" --quiet &
  hog=$!
  trap 'kill "$hog" 2>/dev/null || true; print_stage_times' EXIT
  for round in $(seq 1 "$repeat"); do
    stage "Round $round of $repeat under load (CPUs ${cpus:-all}: $((2 * cpu_count)) ctest jobs beside $cpu_count hog workers)"
    run_suite_once Release build 300
    run_suite_once Sanitizer build-asan 600 -L unit
    echo "   failures so far: $(wc -l <"$failures")"
  done
  end_stage
  kill "$hog" 2>/dev/null || true
  echo "== Tests that failed at least once in $repeat rounds (logs in $round_logs)"
  if [ ! -s "$failures" ]; then
    echo "   none"
    return 0
  fi
  printf '%6s  %-10s %s\n' runs suite test
  sort "$failures" | uniq -c | sort -rn | while read -r count suite test; do
    printf '%6s  %-10s %s\n' "$count/$repeat" "$suite" "$test"
  done
  return 1
}

if [ "$repeat" -gt 0 ]; then
  stage "Release build"
  build_release
  stage "Sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer)"
  build_sanitizer
  repeat_under_load
  exit $?
fi

stage "Release build"
build_release

stage "Release: all unit and integration tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

stage "Debian package"
bash tests/packaging/test_package.sh build

stage "Sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer)"
build_sanitizer

stage "Sanitizer: unit tests"
env "${sanitizer_env[@]}" ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --timeout 600

stage "Fuzz targets (${fuzz_seconds} s each)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_FUZZERS=ON \
  -DKORVEL_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fuzz_targets=$(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[a-z_]*\): .*/\1/p' | sort -u)
if [ -n "$fuzz_targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build-fuzz -j "$jobs" --target $fuzz_targets
  for target in $fuzz_targets; do
    name="${target#fuzz_}"
    regressions="fuzz/regressions/$name"
    corpus="$(mktemp -d)"
    mkdir -p "$regressions"
    echo "-- $target"
    # every kept regression input first, then a bounded run from them
    if [ -n "$(ls -A "$regressions")" ]; then
      "build-fuzz/fuzz/$target" -runs=0 "$regressions"/* >/dev/null 2>&1 || {
        echo "$target fails on a kept regression input"; "build-fuzz/fuzz/$target" -runs=0 "$regressions"/*; exit 1; }
      cp "$regressions"/* "$corpus"/
    fi
    "build-fuzz/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$corpus/" "$corpus" 2>&1 | tail -n 3
    rm -rf "$corpus"
  done
fi
end_stage
echo "All test stages passed."
