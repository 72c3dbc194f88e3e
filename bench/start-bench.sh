#!/bin/sh
# start-bench.sh [ZELTOKEN]: `zeltoken code` with the file store against
# `oathtool --totp -d 6 -s 60 KEY`, paired in one run: wall and CPU time (hyperfine) and peak
# memory (/usr/bin/time -v), with the ratios and the shared libraries each loads. Goals: at most
# 2x oathtool's time, at most 4 MB.
set -eu
zeltoken=${1:-build/release/cli/zeltoken}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
printf 'credential_store = file\n' >"$home/settings.ini"
printf '{"sn":"13800138000","time":0,"secr_store":"file"}\n' >"$home/preferences.json"
printf '{"secr":"482913"}\n' >"$home/credentials.json"
chmod 600 "$home"/*.json
key=3132333435363738393031323334353637383930
export ZELTOKEN_HOME="$home"
"$zeltoken" code >/dev/null
hyperfine -N --warmup 20 --runs 300 --export-json "$home/h.json" \
  "$zeltoken code" "oathtool --totp -d 6 -s 60 $key" >/dev/null
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'; }
zel_kb=$(peak "$zeltoken" code)
oath_kb=$(peak oathtool --totp -d 6 -s 60 "$key")
# The shared libraries each loads (ldd's lines, the vDSO and the loader included).
echo "libs  zeltoken $(ldd "$zeltoken" | wc -l)  oathtool $(ldd "$(command -v oathtool)" | wc -l)"
python3 - "$home/h.json" "$zel_kb" "$oath_kb" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
zel, oath = runs[0], runs[1]
cpu = lambda r: r["user"] + r["system"]
print(f"wall  zeltoken {zel['mean']*1e3:.2f} ms  oathtool {oath['mean']*1e3:.2f} ms  ratio {zel['mean']/oath['mean']:.2f} (goal <= 2)")
print(f"cpu   zeltoken {cpu(zel)*1e3:.2f} ms  oathtool {cpu(oath)*1e3:.2f} ms  ratio {cpu(zel)/cpu(oath):.2f} (goal <= 2)")
zk, ok = int(sys.argv[2]), int(sys.argv[3])
print(f"peak  zeltoken {zk/1024:.1f} MB  oathtool {ok/1024:.1f} MB  ratio {zk/ok:.2f} (goal <= 4 MB)")
PY
