# Shell functions for running zeltoken against a local zelserver on one machine.
# Source it; it sets no options of its own.

# start_local_service ZELSERVER DIR
#   Starts zelserver on a free 127.0.0.1 port with SQLite and the SMS outbox in DIR (each SMS
#   also echoed on its standard output, DIR/out). Sets service_pid and service_port.
start_local_service() {
  _zelserver=$1
  _dir=$2
  mkdir -p "$_dir"
  cat >"$_dir/settings.ini" <<INI
listen = 127.0.0.1:0
data_dir = $_dir
outbox_echo = true
INI
  : >"$_dir/out"
  ZELTOKEN_HOME=$_dir "$_zelserver" serve >"$_dir/out" 2>"$_dir/log" &
  service_pid=$!
  service_port=
  for _ in $(seq 1 100); do
    service_port=$(sed -n 's/^zelserver listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$_dir/out")
    [ -n "$service_port" ] && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "zelserver did not start; its log:" >&2
  cat "$_dir/log" >&2
  return 1
}

# stop_local_service: stops what start_local_service started.
stop_local_service() {
  if [ -n "${service_pid:-}" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
  fi
}

# point_token_home HOME PORT: a token home whose settings name the local service.
point_token_home() {
  mkdir -p "$1"
  chmod 700 "$1"
  cat >"$1/settings.ini" <<INI
service_host = 127.0.0.1:$2
store_host = 127.0.0.1:$2
credential_store = file
INI
}

# last_sms_code DIR: the verification code of the last SMS in the service's outbox.
last_sms_code() {
  tail -n 1 "$1/outbox.jsonl" 2>/dev/null | sed -n 's/.*"code" *: *"\([0-9A-Z]*\)".*/\1/p'
}

# bind_token ZELTOKEN HOME SERVICE_DIR PHONE: binds HOME through the command line, the outbox
# standing for the phone's SMS.
bind_token() {
  ZELTOKEN_HOME=$2 "$1" send-code "$4" >/dev/null || return 1
  _code=$(last_sms_code "$3")
  [ -n "$_code" ] || { echo "no code in the outbox" >&2; return 1; }
  # The code goes on standard input: on the command line other users could read it.
  printf '%s\n' "$_code" | ZELTOKEN_HOME=$2 "$1" bind "$4" >/dev/null
}
