#!/bin/sh
# install_check.sh BUILD_DIR ZELTOKEN: installs the build into a scratch prefix and checks the
# manual pages, the bash completion and the modules there, and that the installed zeltoken
# finds its modules and works without them for what needs none.
set -eu
build=$1
zeltoken=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for page in share/man/man1/zeltoken.1 share/man/man8/zelserver.8; do
  test -s "$prefix/$page" || { echo "missing $page" >&2; exit 1; }
  if grep -q '@PROJECT_VERSION@' "$prefix/$page"; then
    echo "$page: version not filled in" >&2
    exit 1
  fi
done
completion=$prefix/share/bash-completion/completions/zeltoken
test -s "$completion" || { echo "missing the bash completion" >&2; exit 1; }
# The verbs of `zeltoken help` (the lines "  zeltoken VERB ...") against the completion's.
verbs=$("$zeltoken" help | sed -n 's/^  zeltoken \([a-z-]*\).*/\1/p' | sort -u)
offered=$(bash -c '. "$1"; COMP_WORDS=(zeltoken ""); COMP_CWORD=1; _zeltoken; printf "%s\n" "${COMPREPLY[@]}"' sh "$completion" | sort -u)
for verb in $verbs; do
  echo "$offered" | grep -qx -- "$verb" || { echo "completion lacks $verb" >&2; exit 1; }
done
# And every verb the manual page describes as .B or .BR at a tag.
for verb in $verbs; do
  grep -q "^\.B[IR]* \"*$verb" "$prefix/share/man/man1/zeltoken.1" ||
    { echo "zeltoken.1 lacks $verb" >&2; exit 1; }
done
# The modules: libcurl and libsecret are not linked into the program but loaded from
# lib/zeltoken beside its bin when a verb needs them.
installed=$prefix/bin/zeltoken
moddir=$(dirname "$(find "$prefix" -path '*/zeltoken/libzel_curl_http.so')")
for module in libzel_curl_http.so libzel_secret_service.so; do
  test -f "$moddir/$module" || { echo "missing the module $module" >&2; exit 1; }
done
if readelf -d "$installed" | grep NEEDED | grep -E 'curl|secret|glib|gio'; then
  echo "zeltoken links what only some verbs use" >&2
  exit 1
fi
# Nor libcrypto's EVP layer, whose providers' code and tables every run would pay to load and
# relocate: the token's primitives are libcrypto's block functions (platform/Crypto.h).
if nm "$zeltoken" 2>/dev/null | grep -E ' (EVP_CIPHER_fetch|EVP_MD_fetch|RAND_bytes)(@.*)?$'; then
  echo "zeltoken links libcrypto's EVP layer" >&2
  exit 1
fi
home=$prefix/home
mkdir -p "$home"
printf 'credential_store = file\nservice_host = 127.0.0.1:1\n' >"$home/settings.ini"
printf '{"sn":"13800138000","time":0,"secr_store":"file"}\n' >"$home/preferences.json"
printf '{"secr":"482913"}\n' >"$home/credentials.json"
chmod 600 "$home"/*.json
run() { env -u ZELTOKEN_MODULE_DIR ZELTOKEN_HOME="$home" LANG=C.UTF-8 "$installed" "$@"; }
run code | grep -qx '[0-9]\{6\}' || { echo "installed zeltoken code failed" >&2; exit 1; }
# calibrate must fail (the service is down), and its one line must name the cause.
calibrate_fails_with() {  # cause-pattern what-went-wrong
  if run calibrate >/dev/null 2>"$prefix/err"; then
    echo "calibrate succeeded where it must fail ($2)" >&2
    exit 1
  fi
  grep -qE "$1" "$prefix/err" || { echo "$2:" >&2; cat "$prefix/err" >&2; exit 1; }
}
# A request loads the module: the service is down, and the verb says so.
calibrate_fails_with 'no answer from the service|服务（127.0.0.1:1）没有应答' "calibrate did not reach the network"
# Without the modules, the code still shows, and a request fails naming the module.
mv "$moddir" "$moddir.gone"
run code | grep -qx '[0-9]\{6\}' || { echo "zeltoken code needs a module" >&2; exit 1; }
calibrate_fails_with 'cannot load the module zel_curl_http' "no word of the missing module"
mv "$moddir.gone" "$moddir"
echo "installed: $(cd "$prefix" && find share/man share/bash-completion "${moddir#"$prefix"/}" -type f | sort | tr '\n' ' ')"
