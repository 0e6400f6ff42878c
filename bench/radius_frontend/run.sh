#!/usr/bin/env bash
# Reject-path throughput of the RADIUS front end against FreeRADIUS, both on
# the same CPU as the load generator.
#
# usage: bench/radius_frontend/run.sh BUILD_DIR [--seconds N] [--warmup N]
#                                      [--cpu N] [--concurrency "1 16 64"] [--rounds N]
#                                      [--metrics-compare]
#
# BUILD_DIR is a tree configured with -DKORVEL_BUILD_BENCH=ON in which
# bench_radius_frontend has been built (this script builds nothing). Needs
# FreeRADIUS (Debian "freeradius") and taskset (util-linux).
#
# Both servers get the same Access-Requests: Message-Authenticator,
# User-Password, NAS-IP-Address and no User-Name, each one unique. The front
# end rejects them in its request flow; FreeRADIUS runs single-threaded
# (-f -t) from a throwaway configuration with reject_delay = 0 that rejects
# everything and, like the front end, puts a Message-Authenticator in the
# reply. CPU time per request comes from /proc/<pid>/stat of the server
# over the measured run.
#
# --metrics-compare adds a second front end with metrics on ("korvel+metrics":
# every request counted as the service counts it, /metrics scraped once a
# second with curl during the run), measured in the same rounds as the one
# without, and prints the difference.
set -euo pipefail

usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

[ $# -ge 1 ] || usage
BUILD=$(cd "$1" && pwd)
shift
RUN_SECONDS=5
WARMUP_SECONDS=1
CPU=$(( $(nproc) - 1 ))
LEVELS="1 16 64"
ROUNDS=1
METRICS_COMPARE=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) RUN_SECONDS=$2; shift 2 ;;
        --warmup) WARMUP_SECONDS=$2; shift 2 ;;
        --cpu) CPU=$2; shift 2 ;;
        --concurrency) LEVELS=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --metrics-compare) METRICS_COMPARE=1; shift ;;
        *) usage ;;
    esac
done

BENCH="$BUILD/bench/bench_radius_frontend"
[ -x "$BENCH" ] || { echo "missing $BENCH: build the target bench_radius_frontend in $BUILD" >&2; exit 1; }
DICTIONARY=$(find "$BUILD/bin" -name radius_dictionary -print -quit)
[ -n "$DICTIONARY" ] || { echo "no radius_dictionary below $BUILD/bin" >&2; exit 1; }
FREERADIUS=$(command -v freeradius || command -v radiusd || true)
[ -n "$FREERADIUS" ] || { echo "FreeRADIUS is not installed (Debian package freeradius)" >&2; exit 1; }
command -v taskset > /dev/null || { echo "taskset is not installed (util-linux)" >&2; exit 1; }

SECRET="bench-secret-$$"
CLK_TCK=$(getconf CLK_TCK)
WORK=$(mktemp -d /tmp/korvel-radius-bench.XXXXXX)
chmod 700 "$WORK"
SERVER_PIDS=()

cleanup() {
    for pid in "${SERVER_PIDS[@]}"; do
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

# user + system CPU ticks of a process
cpu_ticks() {
    local fields
    # the command name may hold spaces; the fields after it start at the state
    fields=$(sed 's/^.*) //' "/proc/$1/stat")
    # shellcheck disable=SC2086
    set -- $fields
    echo $(( ${12} + ${13} ))
}

wait_ready() {
    local port=$1 pid=$2
    for _ in $(seq 100); do
        kill -0 "$pid" 2> /dev/null || return 1
        "$BENCH" probe --port "$port" --secret "$SECRET" && return 0
        sleep 0.1
    done
    return 1
}

write_freeradius_config() {
    local dir=$1 port=$2
    mkdir -p "$dir/log" "$dir/run"
    : > "$dir/dictionary"
    cat > "$dir/radiusd.conf" << EOF
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
confdir = $dir
raddbdir = \${confdir}
logdir = \${confdir}/log
run_dir = \${confdir}/run
db_dir = \${confdir}
libdir = /usr/lib/freeradius
pidfile = \${run_dir}/radiusd.pid
name = freeradius
max_request_time = 30
# unique requests need no duplicate cache; keep nothing after the reply
cleanup_delay = 0
max_requests = 1048576
hostname_lookups = no
log {
	destination = files
	file = \${logdir}/radius.log
	auth = no
}
security {
	allow_core_dumps = no
	max_attributes = 200
	reject_delay = 0
	status_server = no
}
client bench {
	ipaddr = 127.0.0.1
	secret = $SECRET
	require_message_authenticator = yes
}
modules {
	always reject {
		rcode = reject
	}
}
server default {
	listen {
		type = auth
		ipaddr = 127.0.0.1
		port = $port
	}
	authorize {
		reject
	}
	authenticate {
	}
	post-auth {
		Post-Auth-Type REJECT {
			update reply {
				Message-Authenticator := 0x00
			}
		}
	}
}
EOF
}

# measure NAME PID PORT: one line per concurrency level into $WORK/results
measure() {
    local name=$1 pid=$2 port=$3 level line before after replies rate resent
    for level in $LEVELS; do
        taskset -c "$CPU" "$BENCH" load --port "$port" --secret "$SECRET" --concurrency "$level" \
            --seconds "$WARMUP_SECONDS" > /dev/null
        before=$(cpu_ticks "$pid")
        line=$(taskset -c "$CPU" "$BENCH" load --port "$port" --secret "$SECRET" --concurrency "$level" \
            --seconds "$RUN_SECONDS")
        after=$(cpu_ticks "$pid")
        replies=$(sed -n 's/.*replies=\([0-9]*\).*/\1/p' <<< "$line")
        rate=$(sed -n 's/.*rate=\([0-9]*\).*/\1/p' <<< "$line")
        resent=$(sed -n 's/.*resent=\([0-9]*\).*/\1/p' <<< "$line")
        awk -v n="$name" -v c="$level" -v r="$rate" -v t=$(( after - before )) -v k="$CLK_TCK" \
            -v q="$replies" -v l="$resent" -v round="$round" \
            'BEGIN { printf "%s %s %s %s %.2f %s %s\n", round, n, c, r, (q > 0 ? t / k * 1e6 / q : 0), q, l }' \
            >> "$WORK/results"
    done
}

# the front end
KORVEL_PORT=$("$BENCH" free-port)
taskset -c "$CPU" "$BENCH" serve --port "$KORVEL_PORT" --secret "$SECRET" --dictionary "$DICTIONARY" \
    > "$WORK/korvel.log" 2>&1 &
KORVEL_PID=$!
SERVER_PIDS+=("$KORVEL_PID")
wait_ready "$KORVEL_PORT" "$KORVEL_PID" || { echo "the front end did not start:" >&2; cat "$WORK/korvel.log" >&2; exit 1; }

# the front end with metrics on, scraped once a second
SERVERS="korvel"
if [ "$METRICS_COMPARE" = 1 ]; then
    command -v curl > /dev/null || { echo "curl is not installed" >&2; exit 1; }
    KORVEL_M_PORT=$("$BENCH" free-port)
    taskset -c "$CPU" "$BENCH" serve --port "$KORVEL_M_PORT" --secret "$SECRET" --dictionary "$DICTIONARY" \
        --metrics on > "$WORK/korvel-metrics.log" 2>&1 &
    KORVEL_M_PID=$!
    SERVER_PIDS+=("$KORVEL_M_PID")
    wait_ready "$KORVEL_M_PORT" "$KORVEL_M_PID" || {
        echo "the front end with metrics did not start:" >&2; cat "$WORK/korvel-metrics.log" >&2; exit 1; }
    METRICS_PORT=$(sed -n 's/^metrics-port=//p' "$WORK/korvel-metrics.log")
    ( while kill -0 "$KORVEL_M_PID" 2> /dev/null; do
          curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$METRICS_PORT/metrics" || true
          sleep 1
      done ) &
    SERVER_PIDS+=("$!")
    SERVERS="korvel korvel+metrics"
fi

# FreeRADIUS
FREERADIUS_PORT=$("$BENCH" free-port)
write_freeradius_config "$WORK/raddb" "$FREERADIUS_PORT"
taskset -c "$CPU" "$FREERADIUS" -f -t -d "$WORK/raddb" > "$WORK/freeradius.out" 2>&1 &
FREERADIUS_PID=$!
SERVER_PIDS+=("$FREERADIUS_PID")
wait_ready "$FREERADIUS_PORT" "$FREERADIUS_PID" || {
    echo "FreeRADIUS did not start:" >&2
    cat "$WORK/freeradius.out" "$WORK/raddb/log/radius.log" >&2 2> /dev/null
    exit 1
}

echo "CPU $CPU, $RUN_SECONDS s per run after $WARMUP_SECONDS s warm-up, $ROUNDS round(s); $(nproc) CPUs online"
: > "$WORK/results"
for round in $(seq "$ROUNDS"); do
    measure korvel "$KORVEL_PID" "$KORVEL_PORT"
    if [ "$METRICS_COMPARE" = 1 ]; then measure korvel+metrics "$KORVEL_M_PID" "$KORVEL_M_PORT"; fi
    measure freeradius "$FREERADIUS_PID" "$FREERADIUS_PORT"
done

awk -v servers="$SERVERS freeradius" '
    { key = $3 SUBSEP $2; rate[key] += $4; cpu[key] += $5; resent[key] += $7; runs[key]++;
      if (!($3 in seen)) { seen[$3] = 1; order[++levels] = $3 } }
    END {
        printf "%-15s %11s %12s %16s %8s\n", "server", "concurrency", "requests/s", "CPU us/request", "resent"
        for (i = 1; i <= levels; i++) {
            c = order[i]
            count = split(servers, names, " ")
            for (j = 1; j <= count; j++) {
                k = c SUBSEP names[j]
                printf "%-15s %11s %12.0f %16.2f %8d\n", names[j], c, rate[k] / runs[k], cpu[k] / runs[k], resent[k]
            }
        }
        printf "\nratio korvel / freeradius (requests/s):"
        for (i = 1; i <= levels; i++) {
            c = order[i]
            printf "  c=%s: %.2f", c, rate[c SUBSEP "korvel"] / rate[c SUBSEP "freeradius"]
        }
        printf "\n"
        if (servers ~ /korvel\+metrics/) {
            printf "metrics on vs off:"
            for (i = 1; i <= levels; i++) {
                c = order[i]; on = c SUBSEP "korvel+metrics"; off = c SUBSEP "korvel"
                printf "  c=%s: requests/s %+.1f%%, CPU/request %+.1f%%", c,
                    (rate[on] / rate[off] - 1) * 100, (cpu[on] / cpu[off] - 1) * 100
            }
            printf "\n"
        }
    }' "$WORK/results"
if [ "$ROUNDS" -gt 1 ]; then
    echo
    echo "per round: round server concurrency requests/s CPU-us/request replies resent"
    cat "$WORK/results"
fi
