# Helpers for running a real tunnel in a scripts/netns-lab lab; sourced by
# scripts/demo and the scripts in tests/e2e. The caller sets (lab_begin sets
# the last four for a test script):
#   ctl, server  the vesperlinctl and connectip-server binaries
#   C, S, R      the lab's client, server and remote namespaces
#   tmp          a scratch directory: logs, the certificates, tunnel files
# The test server listens on 10.201.0.1 in the server namespace and knows one
# client, alice; her password is written only into the tunnel files.

lab_listen=10.201.0.1
lab_remote=10.201.2.2
lab_outside=10.201.4.2 # with `netns-lab outside`: reached without the tunnel
lab_password='pw#secret'
# Gateway mode: client addresses from 10.201.3.0/24, the remote network
# advertised as the tunnel's route, and a nameserver offered.
lab_gateway=(--gateway 10.201.3.0/24 --route 10.201.2.0/24 --dns 10.201.2.53)

# skip REASON: the test cannot run here (exit 77, which ctest reports as
# skipped).
skip() {
  echo "SKIP: $*"
  exit 77
}

# lab_require TOOLS...: skips unless run as root with a TUN device and every
# tool installed.
lab_require() {
  [ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces and TUN devices"
  [ -c /dev/net/tun ] || skip "no /dev/net/tun"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
  done
}

# lab_begin PREFIX TOOL...: the start of a test script. Skips (exit 77)
# unless it runs as root with TUN devices and the tools; then builds the lab
# PREFIX<pid> with C, S, R and tmp set (scripts in $scripts), and takes it
# down with tmp when the script exits.
lab_begin() {
  local prefix=$1
  shift
  lab_require ip "$@"
  lab_name=$prefix$$
  C=$lab_name-client S=$lab_name-server R=$lab_name-remote
  tmp=$(mktemp -d)
  # netns-lab down ends every process left in the namespaces.
  trap '"$scripts/netns-lab" down "$lab_name"; rm -rf "$tmp"' EXIT
  "$scripts/netns-lab" up "$lab_name" >"$tmp/lab.log" 2>&1 ||
    skip "cannot build the namespaces: $(tail -1 "$tmp/lab.log")"
}

# fail MESSAGE: ends the test (exit 1) with MESSAGE, named by $lab_label
# when set, and the end of every log in $tmp (*.out, *.err, *.log, then what
# lab_more_logs prints where the script defines it).
fail() {
  echo "FAIL${lab_label:+ ($lab_label)}: $*"
  local f
  for f in "$tmp"/*.out "$tmp"/*.err "$tmp"/*.log; do
    [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -c 3000 "$f" | tail -25; }
  done
  declare -F lab_more_logs >/dev/null && lab_more_logs
  exit 1
}

# phase TEXT: a heading with the seconds since the script started.
phase() { echo "[${SECONDS}s] $*"; }

# start_server NAME PORT FLAGS...: lab_server, or the test fails.
start_server() { lab_server "$@" || fail "server $1 did not start"; }

# wait_for FILE PATTERN SECONDS: until a line of FILE matches the pattern.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qE "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# lab_server NAME PORT FLAGS...: a test server in the server namespace, its
# output in $tmp/NAME.out, its pid in the variable NAME. Every server shares
# the certificate in $tmp/certs, so a restarted one is still trusted. Fails
# when the server does not report listening within 10 seconds.
lab_server() {
  local var=$1 port=$2
  shift 2
  mkdir -p "$tmp/certs"
  ip netns exec "$S" "$server" --listen "$lab_listen:$port" --cert-dir "$tmp/certs" \
    --client alice --password "$lab_password" "$@" >"$tmp/$var.out" 2>&1 &
  printf -v "$var" %s $!
  wait_for "$tmp/$var.out" '^listening on' 10
}

# lab_tunnel_file NAME PORT TRANSPORT: $tmp/NAME.conf, a tunnel to the server
# on PORT. The tunnel's device takes the file's name.
lab_tunnel_file() {
  cat >"$tmp/$1.conf" <<CONF
[Server]
URL = https://$lab_listen:$2
Client = alice
Password = $lab_password
CA = $tmp/certs/ca.pem
Transport = $3
CONF
}

# lab_client NAME [FLAGS...]: `vesperlinctl up FLAGS NAME.conf` in the client namespace, its
# status lines in $tmp/NAME.out and logs in $tmp/NAME.err, its pid in
# $client. The engine's DNS requests go to the bus $lab_bus (a lab's own,
# scripts/lab-resolved), by default to one that does not exist: the machine's
# own resolver must never hear of links inside the namespace.
lab_client() {
  DBUS_SYSTEM_BUS_ADDRESS=${lab_bus:-unix:path=/nonexistent/vesperlin-lab} ip netns exec "$C" \
    "$ctl" up "${@:2}" "$tmp/$1.conf" >"$tmp/$1.out" 2>"$tmp/$1.err" &
  client=$!
}

# lab_stop PID: SIGTERM, up to 15 seconds for the process to end, its exit
# code in $code. A process still running then is killed (code 137), so the
# wait always ends.
lab_stop() {
  kill -TERM "$1" 2>/dev/null
  local deadline=$((SECONDS + 15))
  while kill -0 "$1" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" && code=0 || code=$?
}

# lab_transfer MB [NAMESPACE ADDRESS]: MB megabytes of random data over TCP
# from the client namespace to the remote one (or to ADDRESS, a listener in
# NAMESPACE); the milliseconds taken in $transfer_ms. Fails when either end
# fails or the bytes received differ from those sent.
lab_transfer() {
  local ns=${2:-$R} to=${3:-$lab_remote}
  head -c "$1M" /dev/urandom >"$tmp/payload"
  rm -f "$tmp/received"
  ip netns exec "$ns" timeout 60 socat -u TCP-LISTEN:5001,reuseaddr CREATE:"$tmp/received" &
  local sink=$! start deadline=$((SECONDS + 10))
  until ip netns exec "$ns" ss -Hltn 'sport = :5001' | grep -q .; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
  start=${EPOCHREALTIME/./}
  ip netns exec "$C" timeout 60 socat -u FILE:"$tmp/payload" TCP:"$to":5001 || {
    kill "$sink" 2>/dev/null
    return 1
  }
  wait "$sink" || return 1
  transfer_ms=$(((${EPOCHREALTIME/./} - start) / 1000))
  cmp -s "$tmp/payload" "$tmp/received"
}

# lab_seen_as NS ADDR: connects over TCP from the client namespace to ADDR,
# where a one-shot listener in NS answers with the address it saw the
# connection come from; prints that address. Fails (empty) within seconds
# when there is no way there.
lab_seen_as() {
  ip netns exec "$1" timeout 10 socat -T 5 TCP-LISTEN:5002,reuseaddr \
    SYSTEM:'echo $SOCAT_PEERADDR' 2>/dev/null &
  local listener=$! deadline=$((SECONDS + 10))
  until ip netns exec "$1" ss -Hltn 'sport = :5002' | grep -q .; do
    [ $SECONDS -lt $deadline ] || break
    sleep 0.1
  done
  ip netns exec "$C" timeout 10 socat -T 5 -u TCP:"$2":5002,connect-timeout=5 - 2>/dev/null
  kill "$listener" 2>/dev/null
  wait "$listener" 2>/dev/null
  return 0
}
