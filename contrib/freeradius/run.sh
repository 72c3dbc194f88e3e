#!/bin/sh
# Runs FreeRADIUS in the foreground with the zeltoken site, from a private copy of the
# configuration (nothing under /etc is read for it or changed):
#
#   run.sh URL KEY_FILE PORT SECRET [MODE [USERS_FILE]]
#
# URL       zelserver's base URL (http://127.0.0.1:8080, https://...)
# KEY_FILE  the relying party's Bearer key, one line, readable by its owner only
# PORT      the UDP port to answer on (127.0.0.1 only), 1 to 65535
# SECRET    the RADIUS secret of the one client, 127.0.0.1
# MODE      code (the default) or password+code
# USERS_FILE for password+code: the passwords, in the files module's format
#
# The private folder is removed when FreeRADIUS exits; ZELTOKEN_RADIUS_DIR names one to keep.
set -eu

usage() {
	echo "usage: run.sh URL KEY_FILE PORT SECRET [code|password+code [USERS_FILE]]" >&2
	exit 2
}
[ $# -ge 4 ] && [ $# -le 6 ] || usage
url=$1 key_file=$2 port=$3 secret=$4 mode=${5:-code} users=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
freeradius=$(command -v freeradius || command -v radiusd || true)
[ -n "$freeradius" ] || { echo "run.sh: freeradius is not installed" >&2; exit 1; }
[ -e /usr/lib/freeradius/rlm_rest.so ] ||
	{ echo "run.sh: rlm_rest is not installed (apt-get install freeradius-rest)" >&2; exit 1; }

case $url in
http://* | https://*) ;;
*) echo "run.sh: URL must be http:// or https://" >&2; exit 2 ;;
esac
# The URL, the key and the secret go into the configuration's quoted strings: nothing that could
# end one or expand inside it (${...} when the configuration is read, %{...} in each request).
tab=$(printf '\t')
case $url$secret in
*[\"\\\$%\'\`\ $tab]* | *"
"*) echo "run.sh: the URL and the secret may not hold quotes, backslashes, \$, % or blanks" >&2; exit 2 ;;
esac
[ -n "$secret" ] || usage
# 1 to 65535 (FreeRADIUS would take 0 for its default port instead of the one asked for).
case $port in
'' | *[!0-9]* | 0*) usage ;;
esac
[ ${#port} -le 5 ] && [ "$port" -le 65535 ] || usage
case $mode in
code) site=zeltoken ;;
password+code) site=zeltoken-password
	[ -n "$users" ] && [ -r "$users" ] || { echo "run.sh: password+code needs a USERS_FILE" >&2; exit 2; } ;;
*) usage ;;
esac
[ -r "$key_file" ] || { echo "run.sh: cannot read $key_file" >&2; exit 1; }
case $(stat -c %a "$key_file") in
?00) ;;
*) echo "run.sh: $key_file must be readable by its owner only (chmod 600)" >&2; exit 1 ;;
esac
key=$(head -n 1 "$key_file" | tr -d '\r')
case $key in
'' | *[!A-Za-z0-9._~+/=-]*) echo "run.sh: the key in $key_file must be one line of letters, digits and ._~+/=-" >&2; exit 1 ;;
esac

umask 077
if [ -n "${ZELTOKEN_RADIUS_DIR:-}" ]; then
	dir=$ZELTOKEN_RADIUS_DIR
	mkdir -p "$dir"
else
	dir=$(mktemp -d "${TMPDIR:-/tmp}/zeltoken-radius.XXXXXX")
	trap 'rm -rf "$dir"' EXIT
	trap 'exit 143' TERM
	trap 'exit 130' INT
fi
mkdir -p "$dir/mods-enabled" "$dir/sites-enabled" "$dir/policy.d" "$dir/mods-config/files" \
	"$dir/log" "$dir/run"
cp "$here/policy.d/zeltoken" "$dir/policy.d/"
# The URL printed as it is (no sed or awk replacement, in which & or | would mean something).
ZELTOKEN_URL=$url awk '/^[ \t]*zeltoken_url = / { print "\tzeltoken_url = \"" ENVIRON["ZELTOKEN_URL"] "\""; next }
	{ print }' "$here/mods-available/zeltoken" >"$dir/mods-enabled/zeltoken"
cp "$here/mods-available/zeltoken_files" "$dir/mods-enabled/"
if [ -n "$users" ]; then
	cp "$users" "$dir/mods-config/files/zeltoken_users"
else
	cp "$here/mods-config/files/zeltoken_users" "$dir/mods-config/files/"
fi
printf 'zeltoken_bearer = "Authorization: Bearer %s"\n' "$key" >"$dir/zeltoken_key.conf"
sed -e "s|^\(\s*ipaddr = \).*|\1127.0.0.1|" -e "s|^\(\s*port = \).*|\1$port|" \
	"$here/sites-available/$site" >"$dir/sites-enabled/$site"
cat >"$dir/mods-enabled/base" <<'CONF'
always reject {
	rcode = reject
}
always ok {
	rcode = ok
}
pap {
	normalise = yes
}
CONF
cat >"$dir/clients.conf" <<CONF
client loopback {
	ipaddr = 127.0.0.1
	secret = "$secret"
	require_message_authenticator = yes
}
CONF
cat >"$dir/radiusd.conf" <<CONF
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
raddbdir = $dir
confdir = \${raddbdir}
modconfdir = \${confdir}/mods-config
logdir = \${confdir}/log
radacctdir = \${logdir}/radacct
run_dir = \${confdir}/run
db_dir = \${confdir}
libdir = /usr/lib/freeradius
name = freeradius
pidfile = \${run_dir}/\${name}.pid
max_request_time = 30
cleanup_delay = 5
max_requests = 16384
hostname_lookups = no
log {
	destination = stdout
	colourise = no
	stripped_names = no
	auth = yes
	auth_badpass = no
	auth_goodpass = no
}
security {
	max_attributes = 200
	reject_delay = 1
	status_server = no
}
thread pool {
	start_servers = 4
	max_servers = 32
	min_spare_servers = 2
	max_spare_servers = 8
	max_requests_per_server = 0
}
\$INCLUDE clients.conf
modules {
	\$INCLUDE mods-enabled/
}
policy {
	\$INCLUDE policy.d/
}
\$INCLUDE sites-enabled/
CONF
: >"$dir/dictionary"
exec_or_run() {
	if [ -n "${ZELTOKEN_RADIUS_DIR:-}" ]; then
		exec "$@"
	fi
	"$@" &
	child=$!
	trap 'kill -TERM $child 2>/dev/null; wait $child; exit 143' TERM
	trap 'kill -TERM $child 2>/dev/null; wait $child; exit 130' INT
	wait $child
}
exec_or_run "$freeradius" -f -l stdout -d "$dir"
