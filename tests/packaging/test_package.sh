#!/usr/bin/env bash
# The Debian package end to end, on this machine (as root):
#   tests/packaging/test_package.sh [BUILD_DIR]     (default: build)
# builds it with packaging/build-deb.sh, checks its files and control data,
# installs it with dpkg -i (no daemon starts: a policy-rc.d refuses them while
# dpkg runs), runs the installed program as the service user against the MFA
# service emulator with radclient and a NOTIFY_SOCKET listener, then removes
# the package (configuration and logs stay) and purges it (they go).
# The unit is checked with systemd-analyze verify when that is installed; no
# systemd runs here, so the unit itself is never started.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
prefix=/opt/korvelauthproxy
service_user=korvelauthproxy
unit=/lib/systemd/system/korvel.service

failures=0
checks=0
pass() { checks=$((checks + 1)); echo "ok - $1"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAILED - $1"; }
check() { # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
die() { echo "FAILED - $1"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then die "this test installs a package: run it as root"; fi
for tool in dpkg dpkg-deb dpkg-shlibdeps radclient node python3 setpriv; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/setup.sh)"
done

# one run at a time on this machine: the package is installed system-wide
exec 9>/tmp/korvelauthproxy-package-test.lock
flock -w 900 9 || die "another package test holds the lock"

work="$(mktemp -d)"
chmod 0755 "$work"
pids=()
own_policy=""
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if dpkg-query -W -f='${Status}' korvelauthproxy 2>/dev/null | grep -q installed; then
    dpkg -P korvelauthproxy >/dev/null 2>&1 || true
  fi
  [ -n "$own_policy" ] && rm -f "$own_policy"
  rm -rf "$work"
}
trap cleanup EXIT

# a leftover of an interrupted run of this test
if dpkg-query -W -f='${Status}' korvelauthproxy 2>/dev/null | grep -q "ok installed\|config-files"; then
  echo "# purging a korvelauthproxy package left by an earlier run"
  dpkg -P korvelauthproxy >/dev/null
fi

# ---- build ---------------------------------------------------------------------------
deb="$(bash "$here/packaging/build-deb.sh" "$build" "$work")"
check "the package is built: $deb" test -s "$deb"

# ---- contents and control data -------------------------------------------------------
contents="$(dpkg-deb -c "$deb")"
has_entry() { grep -qE "$1" <<<"$contents"; }
check "program korvelauthproxy, executable" has_entry "^-rwxr-xr-x root/root .* \./opt/korvelauthproxy/bin/korvelauthproxy$"
check "program korvel-adsync" has_entry " \./opt/korvelauthproxy/bin/korvel-adsync$"
check "RADIUS dictionary in the program data directory" \
  has_entry " \./opt/korvelauthproxy/bin/korvel_data/radius_dictionary$"
check "example configuration, not world-readable" \
  has_entry "^-rw-r----- root/root .* \./opt/korvelauthproxy/config/config.yaml$"
check "systemd unit" has_entry "^-rw-r--r-- root/root .* \./lib/systemd/system/korvel.service$"
lacks_entry() { ! grep -qE "$@" <<<"$contents"; }
check "no logs directory in the package (postinst makes it)" lacks_entry "opt/korvelauthproxy/logs"
check "nothing outside /opt/korvelauthproxy and the unit" \
  lacks_entry -v ' \./(|opt/|opt/korvelauthproxy/.*|lib/|lib/systemd/|lib/systemd/system/|lib/systemd/system/korvel.service)$'

info="$(dpkg-deb -I "$deb")"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package: korvelauthproxy" test "$(field Package)" = korvelauthproxy
check "Version from the build: $(field Version)" test "$(field Version)" = \
  "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
check "Architecture of this machine" test "$(field Architecture)" = "$(dpkg --print-architecture)"
depends="$(field Depends)"
for library_package in adduser libc6 libstdc++6 libssl3 libyaml-cpp; do
  check "Depends names $library_package ($depends)" grep -q "$library_package" <<<"$depends"
done
check "conffiles: the configuration" bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./conffiles | grep -qx '$prefix/config/config.yaml'"
for script in postinst prerm postrm; do
  check "maintainer script $script" grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info"
done

# the unit as systemd reads it: every setting the brief of the service asks for
unit_text="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/korvel.service)"
for setting in "Type=notify" "User=$service_user" "Group=$service_user" \
  "ExecStart=$prefix/bin/korvelauthproxy" "KillSignal=SIGTERM" "Restart=on-failure" \
  "AmbientCapabilities=CAP_NET_BIND_SERVICE" "NoNewPrivileges=yes" "ProtectSystem=strict" \
  "ReadWritePaths=$prefix/logs $prefix/bin/korvel_data" "ProtectHome=yes" "PrivateTmp=yes"; do
  check "unit: $setting" grep -qx "$setting" <<<"$unit_text"
done

# ---- install -------------------------------------------------------------------------
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  own_policy=/usr/sbin/policy-rc.d
fi
dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; die "dpkg -i"; }
[ -n "$own_policy" ] && rm -f "$own_policy" && own_policy=""
check "installed" bash -c "dpkg-query -W -f='\${Status}' korvelauthproxy | grep -qx 'install ok installed'"
check "system user $service_user" bash -c "getent passwd $service_user | grep -q ':/usr/sbin/nologin$'"
check "system group $service_user" bash -c "getent group $service_user >/dev/null"
check "system user has a system uid" test "$(id -u "$service_user")" -lt 1000
check "logs directory owned by the service user" test "$(stat -c %U:%G:%a "$prefix/logs")" = "$service_user:$service_user:750"
check "configuration readable by the service group only" \
  test "$(stat -c %U:%G:%a "$prefix/config/config.yaml")" = "root:$service_user:640"
check "program data directory writable by the service group" \
  test "$(stat -c %G:%a "$prefix/bin/korvel_data")" = "$service_user:775"
if command -v systemd-analyze >/dev/null; then
  if systemd-analyze verify "$unit" >"$work/verify.log" 2>&1; then
    pass "systemd-analyze verify $unit"
  else
    cat "$work/verify.log"
    fail "systemd-analyze verify $unit"
  fi
fi

# ---- the installed program, run as the service user -------------------------------------
as_service_user() { setpriv --reuid "$service_user" --regid "$service_user" --init-groups -- "$@"; }

node "$here/tests/tools/mfa_emulator/emulator.js" --port 0 >"$work/emulator.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on http://" "$work/emulator.out" && break; sleep 0.1; done
emulator_url="$(sed -n 's/^listening on \(http:\/\/[^ ]*\).*/\1/p' "$work/emulator.out" | head -n 1)"
[ -n "$emulator_url" ] || die "the MFA service emulator did not start: $(cat "$work/emulator.out")"

radius_port="$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$prefix/config/config.yaml" <<CONFIG
korvel:
  api_server: $emulator_url
  system_token: emulator-token
  secret_key: emulator-secret
proxy_servers:
  - type: RADIUS
    name: Radius-1
    ip: 127.0.0.1
    port: $radius_port
    radius_secret: testing123
    mode: nocred
    auth_method: push
CONFIG

check_installed_config() {
  as_service_user env KORVEL_VERIFY_SSL=false "$prefix/bin/korvelauthproxy" --check-config >"$work/check.out" 2>&1 ||
    { cat "$work/check.out"; return 1; }
  grep -q "The configuration in $prefix/config is valid." "$work/check.out"
}
check "--check-config of the installed configuration, as the service user" check_installed_config

# the service manager's notification socket: an abstract name, as systemd gives
notify_name="@korvel-package-test-$$"
python3 - "$notify_name" "$work/notify.log" <<'PY' &
import socket, sys
name, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0" + name[1:])
s.settimeout(120)
with open(out, "a") as log:
    log.write("bound\n"); log.flush()
    while True:
        message = s.recv(4096).decode()
        log.write(message + "\n"); log.flush()
        if "STOPPING=1" in message:
            break
PY
pids+=($!)
for _ in $(seq 100); do grep -q "^bound$" "$work/notify.log" 2>/dev/null && break; sleep 0.1; done

# setpriv and env exec the program: $! is the service itself
setpriv --reuid "$service_user" --regid "$service_user" --init-groups -- \
  env KORVEL_VERIFY_SSL=false NOTIFY_SOCKET="$notify_name" "$prefix/bin/korvelauthproxy" >"$work/service.out" 2>&1 &
service_pid=$!
pids+=("$service_pid")
for _ in $(seq 300); do grep -q "^READY=1$" "$work/notify.log" && break; sleep 0.1; done
check "READY=1 on NOTIFY_SOCKET once the service listens" grep -qx "READY=1" "$work/notify.log"
log="$prefix/logs/korvel-authproxy.log"
check "the service logs into the installed logs directory" grep -q "Radius-1 - Started listening on 127.0.0.1:$radius_port." "$log"
check "the log file belongs to the service user" test "$(stat -c %U "$log")" = "$service_user"

reply="$(printf 'User-Name = "alice", User-Password = "push", Message-Authenticator = 0x00\n' |
  radclient -x -t 15 -r 1 "127.0.0.1:$radius_port" auth testing123 2>&1 || true)"
check "a radclient login is accepted after the push" grep -q "Received Access-Accept" <<<"$reply"

kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
check "SIGTERM stops the service with status 0 (was $status)" test "$status" -eq 0
for _ in $(seq 100); do grep -q "^STOPPING=1$" "$work/notify.log" && break; sleep 0.1; done
check "STOPPING=1 on NOTIFY_SOCKET when it stops" grep -qx "STOPPING=1" "$work/notify.log"

# ---- remove: configuration and logs stay -----------------------------------------------
dpkg -r korvelauthproxy >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; die "dpkg -r"; }
check "removed: the program is gone" test ! -e "$prefix/bin/korvelauthproxy"
check "removed: the unit is gone" test ! -e "$unit"
check "removed: the edited configuration stayed" grep -q "port: $radius_port" "$prefix/config/config.yaml"
check "removed: the logs stayed" test -s "$log"
check "removed: the service user stayed" bash -c "getent passwd $service_user >/dev/null"
check "removed: dpkg keeps the configuration files" \
  bash -c "dpkg-query -W -f='\${Status}' korvelauthproxy | grep -q config-files"

# ---- purge: they go ------------------------------------------------------------------
dpkg -P korvelauthproxy >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; die "dpkg -P"; }
check "purged: the configuration is gone" test ! -e "$prefix/config"
check "purged: the logs are gone" test ! -e "$prefix/logs"
check "purged: nothing is left under $prefix" test ! -e "$prefix"
check "purged: the service user is gone" bash -c "! getent passwd $service_user"
check "purged: the service group is gone" bash -c "! getent group $service_user"
check "purged: dpkg forgot the package" bash -c "! dpkg-query -W korvelauthproxy >/dev/null 2>&1"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
