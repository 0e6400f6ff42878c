#!/usr/bin/env bash
# Sets up the machine and runs every test: the Release build with all unit
# and integration tests, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a bounded time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="$(nproc)"
fuzz_seconds="${KORVEL_FUZZ_SECONDS:-30}"

bash scripts/setup.sh

echo "== MFA service emulator self-test"
npm test --prefix tests/tools/mfa_emulator

echo "== Release build and all tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

echo "== Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON
unit_targets=$(cmake --build build-asan --target help | sed -n 's/^\(unit_[a-z_]*\): .*/\1/p' | sort -u)
# shellcheck disable=SC2086
cmake --build build-asan -j "$jobs" --target $unit_targets
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --timeout 600

echo "== Fuzz targets (${fuzz_seconds} s each)"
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
echo "All test stages passed."
