#!/usr/bin/env bash
# Sets up the machine and runs every test: the Release build with all unit
# and integration tests, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a bounded time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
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

stage "Release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"

stage "Release: all unit and integration tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

stage "Debian package"
bash tests/packaging/test_package.sh build

stage "Sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON
unit_targets=$(cmake --build build-asan --target help | sed -n 's/^\(unit_[a-z_]*\): .*/\1/p' | sort -u)
# shellcheck disable=SC2086
cmake --build build-asan -j "$jobs" --target $unit_targets

stage "Sanitizer: unit tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --timeout 600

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
