#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need, and
# the npm dependencies of the MFA service emulator and the LDAP application
# client. Idempotent; run as root (or with sudo available).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # build
  cmake ninja-build ccache g++ clang libclang-rt-14-dev pkg-config
  libboost1.81-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers and tools used by the tests and benchmarks (stress-ng: the
  # CPU hog of run-tests.sh --repeat)
  freeradius freeradius-utils slapd ldap-utils openssl util-linux procps curl stress-ng
  # the Debian package: its build (dpkg-shlibdeps) and its install test
  dpkg-dev adduser python3
  # Samba as an Active Directory domain controller for the LDAP tests
  samba samba-ad-dc samba-ad-provision samba-dsdb-modules samba-vfs-modules
  winbind ldb-tools krb5-user
)
# Node.js and npm for the MFA service emulator, unless already present
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The tests start FreeRADIUS, slapd and Samba themselves, with their own
  # configuration and ports; the packages' system daemons must not start at
  # install. A policy-rc.d that refuses every start is in place only for the
  # install, and one the machine already had is left as it was.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy="$policy"
    trap '[ -n "$own_policy" ] && "${sudo_cmd[@]}" rm -f "$own_policy"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ -n "$own_policy" ]; then
    "${sudo_cmd[@]}" rm -f "$own_policy"
    own_policy=""
  fi
fi

# The npm packages of the Node.js test tools, each exactly as its lock file
# says: the MFA service emulator and the LDAP application client. Again only
# when the lock file is newer than what was installed.
npm_ci_tool() {
  local folder="$here/tests/tools/$1" what="$2"
  if [ -f "$folder/package-lock.json" ]; then
    if [ ! -d "$folder/node_modules" ] || [ "$folder/package-lock.json" -nt "$folder/node_modules" ]; then
      echo "setup: installing the $what's dependencies"
      npm ci --prefix "$folder" --no-audit --no-fund --loglevel=error
      touch "$folder/node_modules"
    fi
  fi
}
npm_ci_tool mfa_emulator "MFA service emulator"
npm_ci_tool ldap_app_client "LDAP application client"
echo "setup: done"
