#!/usr/bin/env bash
# zelserver (a Release build) beside its peers, measured in the same run on this machine, with
# the ratios printed. zelserver runs with its default settings (the settings a run adds, if any,
# are printed) on the server's CPUs, its peers (nginx, StoreBench) on the same CPUs one after the
# other, the load generators (wrk, pgbench, the Python clients) on CPUs of their own and
# PostgreSQL on a third set; BENCH_SHARED_CPUS puts them all on one set instead.
#   1. GET /UtcNow/ under wrk -t4 at 64 and 1,024 connections, against nginx (bench/nginx.conf.in:
#      `worker_processes auto`, no access log, keep-alive) answering the same 19-byte body.
#      Goals: >= 1.0x nginx at both; p99 <= 2 ms at 64.
#   2. A new client's latency (connect, GET /UtcNow/, answer) while 10,000 idle keep-alive
#      connections are open (bench/idle_latency.py), beside nginx under the same crowd.
#      Goal: p99 <= 10 ms.
#   3. POST /v2/Verify on PostgreSQL at 64 connections against pgbench's single-row UPDATE
#      transaction (64 clients, prepared) on the same private cluster, and against pgbench running
#      the verification's own statements (read the binding and the lockout, record the step, clear
#      the failures), one transaction each. Goals: >= 1.0x and >= 2.5x.
#   4. POST /v2/Verify on SQLite at 64 connections against the same statements run by one
#      thread straight on the store (StoreBench). Goals: >= 0.7x, p99 <= 5 ms. And the same
#      server's rate on a table of 10,000 bindings, every verification accepted there too: the
#      million's rate >= 0.8x of it.
#   5. POST /v2/Verify by user name ({"user","code"}: the account's row joined into the read) on
#      PostgreSQL at 64 connections, against section 3's verification by phone in the same run
#      (other phones, so no code is used twice). Goal: >= 0.8x. Runs with section 3.
#   6. Memory per idle keep-alive connection (bench/idle_memory.py: 5,000 connections opened,
#      one GET each, then closed; the resident set before, during and after), beside nginx.
#      Twice: the second burst shows whether what the first kept is reused. Goals: <= 2 KB a
#      connection; after the second burst no more kept than after the first.
# Each verification uses a phone of its own with its current code, so every request does the
# full work of an accepted login (read the binding, three HMACs, record the step). The bodies go
# out in random order (BENCH_ARRIVAL=random, the default: each verification for another page of
# the table) or in the table's order (BENCH_ARRIVAL=ordered).
#
#   bench/server-bench.sh [path/to/zelserver]   (default: build/release/server/zelserver)
# Environment: BENCH_SECONDS (10), BENCH_PHONES (1000000), BENCH_IDLE (10000), PG_FSYNC (on), PG_SHARED_BUFFERS (256MB),
# PG_BINDIR, STORE_BENCH (build/release/bench/StoreBench; none: without it), NGINX (nginx), BENCH_PARTS (the
# sections to run, "1 2 3 4 5 6"), BENCH_IO_THREADS (the io_threads of extra time-request runs
# beside the default of one per server CPU; default half the server's CPUs; empty: none),
# BENCH_SERVER_CPUS (0-3), BENCH_LOAD_CPUS (4-7), BENCH_DB_CPUS (8-11), BENCH_SHARED_CPUS (one
# set for all three, e.g. 0-7; unset: the three sets), BENCH_ARRIVAL (random), BENCH_SETTINGS
# (more lines of zelserver's settings, printed: a tuned run beside a default one),
# BENCH_MEMORY_CONNS (5000).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
zelserver=${1:-$here/build/release/server/zelserver}
storebench=${STORE_BENCH:-$here/build/release/bench/StoreBench}
seconds=${BENCH_SECONDS:-10}
phones=${BENCH_PHONES:-1000000}
idle=${BENCH_IDLE:-10000}
fsync=${PG_FSYNC:-on}
pgbin=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
parts=" ${BENCH_PARTS:-1 2 3 4 5 6} "
arrival=${BENCH_ARRIVAL:-random}
memory_conns=${BENCH_MEMORY_CONNS:-5000}
extra_settings=${BENCH_SETTINGS:-}
if [ -n "${BENCH_SHARED_CPUS:-}" ]; then
    cpus_server=$BENCH_SHARED_CPUS cpus_load=$BENCH_SHARED_CPUS cpus_db=$BENCH_SHARED_CPUS
else
    cpus_server=${BENCH_SERVER_CPUS:-0-3} cpus_load=${BENCH_LOAD_CPUS:-4-7} cpus_db=${BENCH_DB_CPUS:-8-11}
fi
on_server=(taskset -c "$cpus_server")
on_load=(taskset -c "$cpus_load")
on_db=(taskset -c "$cpus_db")
server_cpu_count=$("${on_server[@]}" nproc)
io_variants=${BENCH_IO_THREADS-$((server_cpu_count / 2))}
want() { [[ $parts == *" $1 "* ]]; }

for tool in wrk python3 curl shuf taskset "$pgbin/initdb" "$pgbin/pgbench" "$nginx"; do
    command -v "$tool" >/dev/null || { echo "server-bench: $tool not found" >&2; exit 1; }
done
[ -x "$zelserver" ] || { echo "server-bench: no zelserver at $zelserver (build the release preset)" >&2; exit 1; }
[ "$storebench" = none ] || [ -x "$storebench" ] || { echo "server-bench: no StoreBench at $storebench (build the release preset)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/zelserver-bench-XXXXXX)
chmod 755 "$work"
pgdir=$work/pg
pids=()
as_pg=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    [ -d "$pgdir/data" ] && "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- the private PostgreSQL cluster: initdb refuses root, so as root it belongs to postgres.
mkdir -m 700 "$pgdir"
if [ "$(id -u)" = 0 ]; then
    id postgres >/dev/null || { echo "server-bench: as root the user postgres is needed" >&2; exit 1; }
    chown postgres: "$pgdir"
    as_pg=(runuser -u postgres --)
fi
pgport=$(free_port)
"${as_pg[@]}" "$pgbin/initdb" -D "$pgdir/data" -A trust -U postgres -E UTF8 >/dev/null
"${on_db[@]}" "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/log" -w -o \
    "-k $pgdir -p $pgport -c listen_addresses='' -c fsync=$fsync -c max_connections=300 -c shared_buffers=${PG_SHARED_BUFFERS:-256MB}" \
    start >/dev/null
"${as_pg[@]}" "$pgbin/createdb" -h "$pgdir" -p "$pgport" -U postgres zelbench
"${as_pg[@]}" "$pgbin/createdb" -h "$pgdir" -p "$pgport" -U postgres pgbench
psql=("${as_pg[@]}" "$pgbin/psql" -h "$pgdir" -p "$pgport" -U postgres -d zelbench -qAt -v ON_ERROR_STOP=1)

# --- nginx, the peer of the time request.
nginx_port=$(free_port)
mkdir -p "$work/nginx-tmp"
sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$nginx_port|g" "$here/bench/nginx.conf.in" >"$work/nginx.conf"
"${on_server[@]}" "$nginx" -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.stderr" &
nginx_pid=$!
pids+=($nginx_pid)

# --- zelserver on each database.
# The login servers' key that /v2/Verify asks for.
verify_key=bench-login-server-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && echo "$verify_key" >"$work/verify.keys")

# The defaults but for the addresses and files (and max_connections where the idle crowd needs
# more than the default's 16,384), then BENCH_SETTINGS and a run's own. Every client here comes
# from 127.0.0.1, as through a balancer: its bound on one address's connections is that of all.
per_client="max_connections_per_client = $(( idle + 2048 > 16384 ? idle + 2048 : 16384 ))"
start_zelserver() {  # name database_url [more settings] -> sets $port and $server_pid
    local name=$1 url=$2
    {
        printf 'listen = 127.0.0.1:0\nverify_keys_file = %s\ndata_dir = %s\ndatabase_url = %s\n' \
            "$work/verify.keys" "$work/data-$name" "$url"
        [ $((idle + 2048)) -le 16384 ] || echo "max_connections = $((idle + 2048))"
        echo "$per_client"
        printf '%s\n%s\n' "$extra_settings" "${3:-}"
    } >"$work/$name.ini"
    "${on_server[@]}" "$zelserver" --settings "$work/$name.ini" serve >"$work/$name.stdout" 2>"$work/$name.stderr" &
    server_pid=$!
    pids+=($server_pid)
    for _ in $(seq 100); do
        grep -q "listening on" "$work/$name.stdout" 2>/dev/null && break
        sleep 0.1
    done
    port=$(sed -n 's/^zelserver listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$name.stdout")
    [ -n "$port" ] || { echo "server-bench: zelserver ($name) did not start" >&2; cat "$work/$name.stderr" >&2; exit 1; }
}
start_zelserver pg "postgresql://postgres@/zelbench?host=$pgdir&port=$pgport"
pg_port=$port
pg_pid=$server_pid
start_zelserver sqlite "sqlite:$work/data-sqlite/zelserver.db"
sqlite_port=$port
if want 4; then
    start_zelserver sqlite10k "sqlite:$work/data-sqlite10k/zelserver.db"
    sqlite10k_port=$port
fi
# The same engine with other counts of I/O threads than its default of one per CPU, for the
# time request: printed beside the default, not held to a goal.
io_ports=()
if want 1; then
    for n in $io_variants; do
        start_zelserver "io$n" "sqlite:$work/data-io$n/zelserver.db" "io_threads = $n"
        io_ports+=("$n:$port")
    done
fi
for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/UtcNow/" && break
    sleep 0.1
done

# wrk's summary: requests/s and p99 in ms, answers other than 2xx.
rps_of() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99_of() {
    awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000;
        printf "%.2f", v }' "$1"
}
non2xx_of() { awk '/Non-2xx or 3xx responses:/ {print $5}' "$1"; }
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print('%.2fx' % (a / b) if b else '-')" "$1" "$2"; }
line() {  # name rps p99 non2xx
    printf '  %-38s %10.0f /s   p99 %7s ms   non-2xx %s\n' "$1" "$2" "$3" "${4:-0}"
}

# A goal's verdict: goal "what" value op bound (op: ge or le); counts the failures.
failed_goals=0
goal() {  # text value op bound
    local verdict
    verdict=$(python3 -c "import sys
v, op, b = sys.argv[1], sys.argv[2], float(sys.argv[3])
try:
    x = float(v.rstrip('x'))
except ValueError:
    print('FAIL'); sys.exit()
print('PASS' if (x >= b if op == 'ge' else x <= b) else 'FAIL')" "$2" "$3" "$4")
    [ "$verdict" = PASS ] || failed_goals=$((failed_goals + 1))
    printf '  goal %-44s %-10s %s\n' "$1" "$2" "$verdict"
}

echo "zelserver beside its peers on a machine of $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at start;"
echo "CPUs: zelserver, nginx and StoreBench $cpus_server; wrk, pgbench and the Python clients $cpus_load; PostgreSQL $cpus_db"
echo "wrk -t4 -d${seconds}s; PostgreSQL fsync=$fsync; nginx $("$nginx" -v 2>&1 | sed 's|.*/||') (worker_processes auto);"
echo "zelserver's settings beyond the defaults: $per_client (one client address)${extra_settings:+, $extra_settings}; $phones bound phones, arrival $arrival"

if want 1; then
    echo "1. GET /UtcNow/ (19-byte body)"
    for conns in 64 1024; do
        "${on_load[@]}" wrk -t4 -c"$conns" -d"${seconds}s" --latency "http://127.0.0.1:$nginx_port/UtcNow/" >"$work/nginx-$conns.txt"
        "${on_load[@]}" wrk -t4 -c"$conns" -d"${seconds}s" --latency "http://127.0.0.1:$pg_port/UtcNow/" >"$work/utc-$conns.txt"
        n_rps=$(rps_of "$work/nginx-$conns.txt"); z_rps=$(rps_of "$work/utc-$conns.txt")
        line "nginx, $conns connections" "$n_rps" "$(p99_of "$work/nginx-$conns.txt")" "$(non2xx_of "$work/nginx-$conns.txt")"
        line "zelserver, $conns connections" "$z_rps" "$(p99_of "$work/utc-$conns.txt")" "$(non2xx_of "$work/utc-$conns.txt")"
        goal "GET /UtcNow/ at $conns: >= 1.0x nginx" "$(ratio "$z_rps" "$n_rps")" ge 1.0
        if [ "$conns" = 64 ]; then
            goal "GET /UtcNow/ at 64: p99 <= 2 ms" "$(p99_of "$work/utc-$conns.txt")" le 2
        fi
    done
    for variant in "${io_ports[@]}"; do
        "${on_load[@]}" wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:${variant#*:}/UtcNow/" >"$work/utc-io.txt"
        v_rps=$(rps_of "$work/utc-io.txt")
        line "zelserver, io_threads = ${variant%%:*}, 64 conn." "$v_rps" "$(p99_of "$work/utc-io.txt")" "$(non2xx_of "$work/utc-io.txt")"
        echo "  ratio to nginx at 64: $(ratio "$v_rps" "$(rps_of "$work/nginx-64.txt")") (for comparison)"
    done
fi

if want 6; then
    # Before section 2, whose crowd of 10,000 would leave both servers grown already.
    echo "6. Memory for $memory_conns idle keep-alive connections (resident set, all processes)"
    n_mem=$("${on_load[@]}" python3 "$here/bench/idle_memory.py" "$nginx_port" "$nginx_pid" --conns "$memory_conns")
    z_mem=$("${on_load[@]}" python3 "$here/bench/idle_memory.py" "$pg_port" "$pg_pid" --conns "$memory_conns")
    echo "  nginx:"; sed 's/^/    /' <<<"$n_mem"
    echo "  zelserver:"; sed 's/^/    /' <<<"$z_mem"
    field() { sed -n "$1s/.*$2=\\([0-9.-]*\\).*/\\1/p" <<<"$z_mem"; }
    goal "idle connection: <= 2048 bytes (first burst)" "$(field 1 per_conn_bytes)" le 2048
    echo "  given back after the first burst: $(python3 -c "import sys; b, d, a = map(float, sys.argv[1:]); print('%.0f%%' % (100 * (d - a) / max(1, d - b)))" "$(field 1 before_kb)" "$(field 1 during_kb)" "$(field 1 after_kb)")"
    goal "kept after the second burst (KB): <= the first's" "$(field 2 kept_kb)" le "$(field 1 kept_kb)"
fi

if want 2; then
    echo "2. A new client while $idle idle keep-alive connections are open"
    n_idle=$("${on_load[@]}" python3 "$here/bench/idle_latency.py" "$nginx_port" --idle "$idle")
    z_idle=$("${on_load[@]}" python3 "$here/bench/idle_latency.py" "$pg_port" --idle "$idle")
    echo "  nginx:     $n_idle"
    echo "  zelserver: $z_idle"
    goal "a new client beside $idle idle: p99 <= 10 ms" "$(sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' <<<"$z_idle")" le 10
fi

# Bindings of `phones` numbers, seeded straight into the schema zelserver created; their
# current codes computed here, one JSON body per line for the wrk script.
cat >"$work/bodies.py" <<'EOF'
import hashlib, hmac, json, sys, time
path, count = sys.argv[1], int(sys.argv[2])
# Section 5: the phones after the first `count`, named by the users u<number> of their accounts.
users = len(sys.argv) > 3 and sys.argv[3] == "users"
offset = count if users else 0
epoch = 1262304000  # the default token epoch
step = (int(time.time()) - epoch) // 60
def code(phone, secret):
    key = hashlib.sha1(("sn=%s&secret_key=%s" % (phone, secret)).encode()).digest()
    h = hmac.new(key, str(step).encode(), hashlib.sha1).digest()
    o = h[19] & 15
    return "%06d" % ((int.from_bytes(h[o:o + 4], "big") & 0x7FFFFFFF) % 1000000)
with open(path, "w") as f:
    for n in range(offset + 1, offset + count + 1):
        phone = str(19000000000 + n)
        name = {"user": "u%d" % n} if users else {"phone": phone}
        f.write(json.dumps(dict(name, code=code(phone, "%06d" % (n % 1000000)))) + "\n")
EOF
cat >"$work/verify.lua" <<'EOF'
-- Each wrk thread reads its own quarter of the bodies a line at a time, so no code is sent twice.
-- The bodies are not held in a table: a million strings in a thread's Lua heap made its garbage
-- collector stall the thread for up to 0.4 s, and the answers waiting on it counted as the
-- server's latency (p99 100 ms against nginx's own 19-byte answer).
local next_id = 0
function setup(thread)
    thread:set("id", next_id)
    next_id = next_id + 1
end
function init(args)
    bodies = assert(io.open(os.getenv("ZEL_BENCH_BODIES") .. "." .. id))
    wrk.headers["Content-Type"] = "application/json"
    wrk.headers["Authorization"] = "Bearer " .. os.getenv("ZEL_BENCH_KEY")
end
function request()
    local body = bodies:read("*l")
    if not body then
        if os.getenv("ZEL_BENCH_ONCE") then
            wrk.thread:stop()  -- each body once: the rate is that of these bodies alone
            return wrk.format("GET", "/UtcNow/")
        end
        bodies:seek("set")
        body = bodies:read("*l")
    end
    return wrk.format("POST", "/v2/Verify", nil, body)
end
EOF
verify_run() {  # port out [users]
    python3 "$work/bodies.py" "$work/bodies.txt" "$phones" "${3:-}"
    rm -f "$work"/bodies-run.txt.*
    local first status
    first=$(head -1 "$work/bodies.txt")
    status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
        -H "Authorization: Bearer $verify_key" -d "$first" "http://127.0.0.1:$1/v2/Verify")
    [ "$status" = 200 ] || { echo "server-bench: a seeded verification answered $status" >&2; exit 1; }
    # The first was used by the check; the rest (shuffled for random arrival) dealt into one file
    # for each wrk thread.
    if [ "$arrival" = random ]; then
        tail -n +2 "$work/bodies.txt" | shuf >"$work/bodies-order.txt"
    else
        tail -n +2 "$work/bodies.txt" >"$work/bodies-order.txt"
    fi
    awk -v base="$work/bodies-run.txt" '{ print > (base "." NR % 4) }' "$work/bodies-order.txt"
    ZEL_BENCH_KEY=$verify_key ZEL_BENCH_BODIES=$work/bodies-run.txt "${on_load[@]}" wrk -t4 -c64 -d"${seconds}s" --latency -s "$work/verify.lua" \
        "http://127.0.0.1:$1/v2/Verify" >"$2"
}

if want 3; then
    echo "3. POST /v2/Verify on PostgreSQL, 64 connections"
    # The bindings are there before the service starts, as when a service restarts over its
    # database: zelserver started before the seed (which made the schema and the secret key)
    # is stopped and started again, so that its start loads them into the bindings it keeps in
    # memory (binding_cache_entries). Seeded under a running server they would each be read
    # once, at their one verification here. Their secrets are sealed under the service's key as
    # the service seals them (a start over a million plain ones would seal each first).
    cat >"$work/seal_seed.py" <<'EOF_SEAL'
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = AESGCM(bytes.fromhex(open(sys.argv[1]).read().strip()))
with open(sys.argv[3], "w") as out:
    for n in range(1, int(sys.argv[2]) + 1):
        phone = str(19000000000 + n)
        nonce = os.urandom(12)
        sealed = key.encrypt(nonce, ("%06d" % (n % 1000000)).encode(), phone.encode())
        out.write("%s\tgcm1:%s\tbench\tbench\tbench\t1\t0\t%s\n"
                  % (phone, base64.b64encode(nonce + sealed).decode(), phone))
EOF_SEAL
    python3 "$work/seal_seed.py" "$work/data-pg/secret.key" "$phones" "$work/seed.tsv"
    chmod 644 "$work/seed.tsv"
    "${psql[@]}" -c "\\copy bindings (phone, secret, device, platform, model, version, bound_at, phone_key) FROM '$work/seed.tsv'"
    # As pgbench -i leaves its tables, and as a database that has served a while is: vacuumed
    # (hint bits and visibility map set, so no verification's first read rewrites its page),
    # analysed and checkpointed, outside the run.
    "${psql[@]}" -c "VACUUM ANALYZE bindings" -c "CHECKPOINT"
    rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
    rss_empty=$(rss_kb "$pg_pid")
    kill "$pg_pid"
    wait "$pg_pid" 2>/dev/null || true
    start_zelserver pg "postgresql://postgres@/zelbench?host=$pgdir&port=$pgport"
    pg_port=$port
    pg_pid=$server_pid
    for _ in $(seq 600); do  # the load's end (none with binding_cache_entries = 0)
        grep -q "binding_cache_entries *= *0 *$" "$work/pg.ini" && break
        grep -q "binding cache:" "$work/pg.stderr" 2>/dev/null && break
        sleep 0.1
    done
    echo "  zelserver restarted over the seeded bindings: $(sed -n 's/.*binding cache: //p' "$work/pg.stderr" | head -1)"
    echo "  its resident set: $((rss_empty / 1024)) MB before the seed (nothing kept), $(( $(rss_kb "$pg_pid") / 1024 )) MB with the bindings loaded "
    # The database's side of each run: WAL bytes and full-page images per transaction or
    # verification, and the share of updates that needed no new index entries (HOT).
    wal_mark() { "${psql[@]}" -c "SELECT wal_bytes || ' ' || wal_fpi FROM pg_stat_wal"; }
    wal_per() {  # mark count table -> text
        local now
        now=$(wal_mark)
        python3 -c "import sys
b0, f0 = map(float, sys.argv[1].split()); b1, f1 = map(float, sys.argv[2].split()); n = max(1.0, float(sys.argv[3]))
print('%.0f WAL bytes and %.2f full-page images each' % ((b1 - b0) / n, (f1 - f0) / n))" "$1" "$now" "$2"
    }
    hot_of() { "${psql[@]}" -d "$2" -c "SELECT n_tup_hot_upd || ' of ' || n_tup_upd FROM pg_stat_user_tables WHERE relname = '$1'"; }
    mark=$(wal_mark)
    verify_run "$pg_port" "$work/verify-pg.txt"
    sleep 0.6  # the statistics are sent every half second
    z_wal=$(wal_per "$mark" "$(awk '/requests in/ {print $1}' "$work/verify-pg.txt")")
    z_hot=$(hot_of bindings zelbench)
    pgb=("${on_load[@]}" "${as_pg[@]}" "$pgbin/pgbench" -h "$pgdir" -p "$pgport" -U postgres)
    "${pgb[@]}" -i -q -s 10 pgbench >/dev/null 2>&1
    printf '%s\n' '\set aid random(1, 1000000)' \
        'UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid = :aid;' >"$work/update.sql"
    chmod 644 "$work/update.sql"
    mark=$(wal_mark)
    "${pgb[@]}" -n -M prepared -c 64 -j 4 -T "$seconds" -f "$work/update.sql" pgbench >"$work/pgbench.txt" 2>&1
    sleep 0.6
    p_wal=$(wal_per "$mark" "$(awk '/number of transactions actually processed/ {print $NF}' "$work/pgbench.txt")")
    p_hot=$(hot_of pgbench_accounts pgbench)
    pg_tps=$(awk '/^tps = / {print $3; exit}' "$work/pgbench.txt")
    pg_lat=$(awk '/^latency average/ {print $4}' "$work/pgbench.txt")
    # The verification's own statements, one transaction each, on bindings the run did not use
    # (the step a clock's microseconds, so each one writes).
    cat >"$work/verify.sql" <<EOF
\set n random(1, $phones)
\set phone 19000000000 + :n
BEGIN;
SELECT b.phone, b.secret, b.last_step, COALESCE(p.verify_failures, 0), COALESCE(p.verify_locked_until, 0) FROM bindings b LEFT JOIN phones p ON p.phone = :phone::text WHERE b.phone_key = :phone::text AND :phone::text <> '' ORDER BY b.phone = :phone::text DESC, b.bound_at DESC, b.phone LIMIT 1;
UPDATE bindings SET last_step = (extract(epoch FROM clock_timestamp()) * 1000000)::bigint WHERE phone = :phone::text AND (last_step IS NULL OR last_step < (extract(epoch FROM clock_timestamp()) * 1000000)::bigint) AND NOT EXISTS (SELECT 1 FROM phones WHERE phone = :phone::text AND verify_locked_until > 0);
UPDATE phones SET verify_failures = 0, verify_lockouts = 0, verify_locked_until = 0 WHERE phone = :phone::text AND (verify_failures <> 0 OR verify_lockouts <> 0 OR verify_locked_until <> 0);
END;
EOF
    chmod 644 "$work/verify.sql"
    "${pgb[@]}" -n -M prepared -c 64 -j 4 -T "$seconds" -f "$work/verify.sql" zelbench >"$work/pgbench-verify.txt" 2>&1
    pv_tps=$(awk '/^tps = / {print $3; exit}' "$work/pgbench-verify.txt")
    v_rps=$(rps_of "$work/verify-pg.txt")
    line "pgbench single-row UPDATE, 64 clients" "$pg_tps" "avg $pg_lat"
    line "pgbench, the verification's statements" "${pv_tps:-0}" "avg $(awk '/^latency average/ {print $4}' "$work/pgbench-verify.txt")"
    line "zelserver POST /v2/Verify" "$v_rps" "$(p99_of "$work/verify-pg.txt")" "$(non2xx_of "$work/verify-pg.txt")"
    accepted=$("${psql[@]}" -c "SELECT count(*) FROM bindings WHERE last_step IS NOT NULL AND last_step < 1000000000")
    echo "  verifications accepted (last_step recorded): $accepted"
    echo "  zelserver: $z_wal; HOT updates of bindings: $z_hot"
    echo "  pgbench's UPDATE: $p_wal; HOT updates of its accounts: $p_hot"
    goal "Verify on PostgreSQL: >= 1.0x pgbench's UPDATE" "$(ratio "$v_rps" "$pg_tps")" ge 1.0
    goal "Verify on PostgreSQL: >= 2.5x its statements" "$(ratio "$v_rps" "${pv_tps:-0}")" ge 2.5
    if want 5; then
        echo "5. POST /v2/Verify by user name on PostgreSQL, 64 connections"
        "${psql[@]}" -c "INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at, phone_key)
            SELECT (19000000000 + n)::text, lpad((n % 1000000)::text, 6, '0'), 'bench', 'bench', 'bench', '1', 0,
                   (19000000000 + n)::text
            FROM generate_series($phones + 1, 2 * $phones) AS n;
            INSERT INTO accounts (user_name, phone, phone_key)
            SELECT 'u' || n, (19000000000 + n)::text, (19000000000 + n)::text
            FROM generate_series($phones + 1, 2 * $phones) AS n;
            ANALYZE"
        verify_run "$pg_port" "$work/verify-pg-user.txt" users
        u_rps=$(rps_of "$work/verify-pg-user.txt")
        line "zelserver POST /v2/Verify by phone (section 3)" "$v_rps" "$(p99_of "$work/verify-pg.txt")" "$(non2xx_of "$work/verify-pg.txt")"
        line "zelserver POST /v2/Verify by user name" "$u_rps" "$(p99_of "$work/verify-pg-user.txt")" "$(non2xx_of "$work/verify-pg-user.txt")"
        goal "Verify by user on PostgreSQL: >= 0.8x by phone" "$(ratio "$u_rps" "$v_rps")" ge 0.8
    fi
fi

if want 4; then
    echo "4. POST /v2/Verify on SQLite, 64 connections"
    seed_sqlite() {  # database phones
        python3 - "$1" "$2" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
with db:
    db.executemany("INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at, phone_key)"
                   " VALUES (?1, ?2, 'bench', 'bench', 'bench', '1', 0, ?1)",
                   ((str(19000000000 + n), "%06d" % (n % 1000000)) for n in range(1, int(sys.argv[2]) + 1)))
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")  # the seed's checkpoint falls outside the run
db.close()
EOF
    }
    seed_sqlite "$work/data-sqlite/zelserver.db" "$phones"
    verify_run "$sqlite_port" "$work/verify-sqlite.txt"
    s_rps=$(rps_of "$work/verify-sqlite.txt")
    line "zelserver POST /v2/Verify" "$s_rps" "$(p99_of "$work/verify-sqlite.txt")" "$(non2xx_of "$work/verify-sqlite.txt")"
    if [ "$storebench" != none ]; then
        # StoreBench's cases, the median of three runs each: 20,000 bindings in table order
        # (the peer above), 10,000 and a million in random order (a large table against a small).
        "${on_server[@]}" "$storebench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
            --benchmark_format=json >"$work/storebench.json" 2>/dev/null
        store_rate() {  # bindings random -> verifications a second, the median
            python3 -c "import json, sys
for b in json.load(open(sys.argv[1]))['benchmarks']:
    if b['name'].startswith('BM_SqliteVerifyStatements/bindings:%s/random:%s/' % (sys.argv[2], sys.argv[3])) and b.get('aggregate_name') == 'median':
        print(b['items_per_second'])" "$work/storebench.json" "$1" "$2"
        }
        st_rate=$(store_rate 20000 0)
        small=$(store_rate 10000 1)
        large=$(store_rate 1000000 1)
        line "the statements, one thread (StoreBench)" "$st_rate" "-"
        line "StoreBench, 10,000 bindings, random order" "$small" "-"
        line "StoreBench, 1,000,000 bindings, random" "$large" "-"
        echo "  StoreBench's million against its 10,000: $(ratio "$large" "$small") (for comparison)"
        goal "Verify on SQLite: >= 0.7x one thread" "$(ratio "$s_rps" "$st_rate")" ge 0.7
    fi
    # The same server on a table of 10,000 bindings, every verification accepted as in the run
    # above: each phone's codes of the steps before, at and after the current one (the server
    # takes all three, in that order), the phones of a pass in random order, each phone's three
    # on one wrk thread, and each wrk thread stopping when its bodies are sent.
    seed_sqlite "$work/data-sqlite10k/zelserver.db" 10000
    while [ $(( $(date +%s) % 60 )) -gt 50 ]; do sleep 1; done  # all three steps in one minute
    python3 - "$work/bodies10k.txt" <<'EOF'
import hashlib, hmac, json, random, sys, time
epoch = 1262304000
step = (int(time.time()) - epoch) // 60
def code(phone, secret, s):
    key = hashlib.sha1(("sn=%s&secret_key=%s" % (phone, secret)).encode()).digest()
    h = hmac.new(key, str(s).encode(), hashlib.sha1).digest()
    o = h[19] & 15
    return "%06d" % ((int.from_bytes(h[o:o + 4], "big") & 0x7FFFFFFF) % 1000000)
files = [open(sys.argv[1] + "." + str(t), "w") for t in range(4)]
for s in (step - 1, step, step + 1):
    phones = list(range(1, 10001))
    random.shuffle(phones)
    for n in phones:
        phone = str(19000000000 + n)
        files[n % 4].write(json.dumps({"phone": phone, "code": code(phone, "%06d" % n, s)}) + "\n")
EOF
    ZEL_BENCH_ONCE=1 ZEL_BENCH_KEY=$verify_key ZEL_BENCH_BODIES=$work/bodies10k.txt "${on_load[@]}" wrk -t4 -c64 -d3s \
        --latency -s "$work/verify.lua" "http://127.0.0.1:$sqlite10k_port/v2/Verify" >"$work/verify-sqlite10k.txt"
    # wrk counts its whole duration, so both rates here are the connections over the mean
    # latency (all 64 kept busy).
    little() { awk '$1 == "Latency" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        if (u == "us") v /= 1000; else if (u == "s") v *= 1000; printf "%.0f", 64000 / v; exit }' "$1"; }
    small_rps=$(little "$work/verify-sqlite10k.txt")
    large_rps=$(little "$work/verify-sqlite.txt")
    line "the same, 10,000 bindings: 64 / mean latency" "$small_rps" "$(p99_of "$work/verify-sqlite10k.txt")" "$(non2xx_of "$work/verify-sqlite10k.txt")"
    line "$phones bindings: 64 / mean latency" "$large_rps" "$(p99_of "$work/verify-sqlite.txt")"
    goal "SQLite, $phones bindings: >= 0.8x 10,000" "$(ratio "$large_rps" "$small_rps")" ge 0.8
    goal "Verify on SQLite: p99 <= 5 ms" "$(p99_of "$work/verify-sqlite.txt")" le 5
fi


echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "goals failed: $failed_goals"
