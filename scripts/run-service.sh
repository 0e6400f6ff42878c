#!/usr/bin/env bash
# Sets up the machine, builds the service and runs it in the foreground with
# the configuration in build/config/. When that configuration points at the
# local MFA service emulator (127.0.0.1:18080, as the shipped example does),
# the emulator is started too and stopped with the service.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target korvelauthproxy korvel-adsync

config="build/config/config.yaml"
emulator_pid=""
if grep -q "127.0.0.1:18080" "$config"; then
  echo "Starting the local MFA service emulator on http://127.0.0.1:18080"
  node tests/tools/mfa_emulator/emulator.js --host 127.0.0.1 --port 18080 \
    --token emulator-token --secret emulator-secret &
  emulator_pid=$!
  trap '[ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true' EXIT
  # the emulator speaks plain HTTP on loopback
  export KORVEL_VERIFY_SSL=false
  sleep 1
fi
build/bin/korvelauthproxy "$@"
