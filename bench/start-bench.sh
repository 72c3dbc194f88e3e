#!/bin/sh
# start-bench.sh [ZELTOKEN [CPU]]: `zeltoken code` with the file store against
# `oathtool --totp -d 6 -s 60 KEY`, paired in one run on the same CPU (taskset, default 2): wall and
# CPU time (hyperfine: medians with p10-p90 for the wall time, means for the CPU), peak memory (/usr/bin/time -v, five runs each: the median and the spread),
# with the ratios and the shared libraries each loads. Goals: at most 1.2x oathtool's wall and CPU
# time, at most 2.5 MB.
set -eu
zeltoken=${1:-build/release/cli/zeltoken}
cpu=${2:-2}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
printf 'credential_store = file\n' >"$home/settings.ini"
printf '{"sn":"13800138000","time":0,"secr_store":"file"}\n' >"$home/preferences.json"
printf '{"secr":"482913"}\n' >"$home/credentials.json"
chmod 600 "$home"/*.json
# A home as an earlier run left it: a file changed within the last seconds is read again at each
# use (platform/Preferences.h).
touch -d '1 hour ago' "$home"/*
key=3132333435363738393031323334353637383930
export ZELTOKEN_HOME="$home"
pin="taskset -c $cpu"
$pin "$zeltoken" code >/dev/null
echo "cpu   both on CPU $cpu (taskset -c $cpu), load $(cut -d' ' -f1 /proc/loadavg)"
$pin hyperfine -N --warmup 20 --runs 300 --export-json "$home/h.json" \
  "$zeltoken code" "oathtool --totp -d 6 -s 60 $key" >/dev/null 2>&1
peaks() {
  for _ in 1 2 3 4 5; do
    $pin /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
  done | sort -n | tr '\n' ' '
}
zel_kb=$(peaks "$zeltoken" code)
oath_kb=$(peaks oathtool --totp -d 6 -s 60 "$key")
# The shared libraries each loads (ldd's lines, the vDSO and the loader included).
echo "libs  zeltoken $(ldd "$zeltoken" | wc -l)  oathtool $(ldd "$(command -v oathtool)" | wc -l)"
python3 - "$home/h.json" "$zel_kb" "$oath_kb" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["results"]
zel, oath = runs[0], runs[1]
def show(what, a, b, goal):
    ma, mb = statistics.median(a), statistics.median(b)
    q = lambda xs: statistics.quantiles(xs, n=10)
    print(f"{what:5} zeltoken {ma*1e3:.3f} ms (p10-p90 {q(a)[0]*1e3:.3f}-{q(a)[-1]*1e3:.3f})  "
          f"oathtool {mb*1e3:.3f} ms (p10-p90 {q(b)[0]*1e3:.3f}-{q(b)[-1]*1e3:.3f})  "
          f"ratio of medians {ma/mb:.2f} (goal <= {goal})")
show("wall", zel["times"], oath["times"], 1.2)
# hyperfine gives the CPU time as a mean over the runs only.
cz, co = zel["user"] + zel["system"], oath["user"] + oath["system"]
print(f"cpu   zeltoken {cz*1e3:.3f} ms  oathtool {co*1e3:.3f} ms  ratio of means {cz/co:.2f} "
      f"(goal <= 1.2)")
zk = [int(x) for x in sys.argv[2].split()]
ok = [int(x) for x in sys.argv[3].split()]
print(f"peak  zeltoken {statistics.median(zk)/1024:.2f} MB ({zk[0]/1024:.2f}-{zk[-1]/1024:.2f})  "
      f"oathtool {statistics.median(ok)/1024:.2f} MB ({ok[0]/1024:.2f}-{ok[-1]/1024:.2f})  "
      f"(goal <= 2.5 MB)")
PY
