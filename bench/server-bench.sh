#!/usr/bin/env bash
# Throughput of zelserver (a Release build) under wrk: 4 threads, 64 connections, 10 s each,
#   1. GET /UtcNow/                      goal: >= 40,000 requests/s, p99 < 10 ms
#   2. POST /v2/Verify on PostgreSQL     goal: >= 10,000 verifications/s
# against a private PostgreSQL cluster (unix socket only) that the script starts and removes.
# Each verification uses a phone of its own with its current code, so every request does the
# full work of an accepted login (read the binding, three HMACs, record the step).
#
#   bench/server-bench.sh [path/to/zelserver]     (default: build/release/server/zelserver)
# Environment: BENCH_SECONDS (10), BENCH_PHONES (400000), BENCH_POOL (64), PG_FSYNC (on), PG_BINDIR.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
zelserver=${1:-$here/build/release/server/zelserver}
seconds=${BENCH_SECONDS:-10}
phones=${BENCH_PHONES:-400000}
fsync=${PG_FSYNC:-on}
pgbin=${PG_BINDIR:-/usr/lib/postgresql/15/bin}

for tool in wrk python3 "$pgbin/initdb"; do
    command -v "$tool" >/dev/null || { echo "server-bench: $tool not found" >&2; exit 1; }
done
[ -x "$zelserver" ] || { echo "server-bench: no zelserver at $zelserver (build the release preset)" >&2; exit 1; }

work=$(mktemp -d /tmp/zelserver-bench-XXXXXX)
chmod 755 "$work"
pgdir=$work/pg
server_pid=
as_pg=()
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    [ -d "$pgdir/data" ] && "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# The cluster: initdb refuses root, so as root it belongs to the postgres user.
mkdir -m 700 "$pgdir"
if [ "$(id -u)" = 0 ]; then
    id postgres >/dev/null || { echo "server-bench: as root the user postgres is needed" >&2; exit 1; }
    chown postgres: "$pgdir"
    as_pg=(runuser -u postgres --)
fi
pgport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"${as_pg[@]}" "$pgbin/initdb" -D "$pgdir/data" -A trust -U postgres -E UTF8 >/dev/null
"${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/log" -w -o \
    "-k $pgdir -p $pgport -c listen_addresses='' -c fsync=$fsync -c max_connections=200 -c shared_buffers=256MB" \
    start >/dev/null
"${as_pg[@]}" "$pgbin/createdb" -h "$pgdir" -p "$pgport" -U postgres zelbench
psql=("${as_pg[@]}" "$pgbin/psql" -h "$pgdir" -p "$pgport" -U postgres -d zelbench -qAt -v ON_ERROR_STOP=1)

cat >"$work/settings.ini" <<EOF
listen = 127.0.0.1:0
data_dir = $work/data
database_url = postgresql://postgres@/zelbench?host=$pgdir&port=$pgport
database_pool = ${BENCH_POOL:-64}
threads = 128
EOF

"$zelserver" --settings "$work/settings.ini" serve >"$work/stdout" 2>"$work/stderr" &
server_pid=$!
for _ in $(seq 100); do
    grep -q "listening on" "$work/stdout" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^zelserver listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/stdout")
[ -n "$port" ] || { echo "server-bench: zelserver did not start" >&2; cat "$work/stderr" >&2; exit 1; }
base=http://127.0.0.1:$port

# wrk's summary: requests/s, p99 latency, answers other than 2xx.
report() {
    local name=$1 out=$2
    local rps p99 non2xx
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    p99=$(awk '$1 == "99%" {print $2}' "$out")
    non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$out")
    printf '%-34s %12s req/s   p99 %8s   non-2xx %s\n' "$name" "$rps" "$p99" "${non2xx:-0}"
}

echo "zelserver on $(nproc) CPUs; PostgreSQL fsync=$fsync; wrk -t4 -c64 -d${seconds}s"
wrk -t4 -c64 -d"${seconds}s" --latency "$base/UtcNow/" >"$work/utcnow.txt"
report "GET /UtcNow/" "$work/utcnow.txt"

# Bindings of `phones` numbers, seeded straight into the schema zelserver created; their
# current codes computed here, one JSON body per line for the wrk script.
"${psql[@]}" -c "INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at)
    SELECT (19000000000 + n)::text, lpad((n % 1000000)::text, 6, '0'), 'bench', 'bench', 'bench', '1', 0
    FROM generate_series(1, $phones) AS n"
python3 - "$work/bodies.txt" "$phones" <<'EOF'
import hashlib, hmac, json, sys, time
path, count = sys.argv[1], int(sys.argv[2])
epoch = 1262304000  # the default token epoch
step = (int(time.time()) - epoch) // 60
def code(phone, secret):
    key = hashlib.sha1(("sn=%s&secret_key=%s" % (phone, secret)).encode()).digest()
    h = hmac.new(key, str(step).encode(), hashlib.sha1).digest()
    o = h[19] & 15
    return "%06d" % ((int.from_bytes(h[o:o + 4], "big") & 0x7FFFFFFF) % 1000000)
with open(path, "w") as f:
    for n in range(1, count + 1):
        phone = str(19000000000 + n)
        f.write(json.dumps({"phone": phone, "code": code(phone, "%06d" % (n % 1000000))}) + "\n")
EOF
first=$(head -1 "$work/bodies.txt")
status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -d "$first" "$base/v2/Verify")
[ "$status" = 200 ] || { echo "server-bench: a seeded verification answered $status" >&2; exit 1; }

cat >"$work/verify.lua" <<'EOF'
-- Each wrk thread takes every fourth body, so no code is sent twice.
local next_id = 0
function setup(thread)
    thread:set("id", next_id)
    next_id = next_id + 1
end
function init(args)
    bodies = {}
    for line in io.lines(os.getenv("ZEL_BENCH_BODIES")) do
        bodies[#bodies + 1] = line
    end
    index = id + 1
    wrk.headers["Content-Type"] = "application/json"
end
function request()
    local body = bodies[index]
    index = index + 4
    if index > #bodies then index = id + 1 end
    return wrk.format("POST", "/v2/Verify", nil, body)
end
EOF
# The first body was used by the check above; start from the second.
tail -n +2 "$work/bodies.txt" >"$work/bodies-run.txt"
ZEL_BENCH_BODIES=$work/bodies-run.txt wrk -t4 -c64 -d"${seconds}s" --latency -s "$work/verify.lua" \
    "$base/v2/Verify" >"$work/verify.txt"
report "POST /v2/Verify (PostgreSQL)" "$work/verify.txt"
accepted=$("${psql[@]}" -c "SELECT count(*) FROM bindings WHERE last_step IS NOT NULL")
echo "verifications accepted (last_step recorded): $accepted"
