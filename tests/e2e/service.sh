#!/usr/bin/env bash
# The service owning a real tunnel between network namespaces: `vesperlin
# -service` in the client namespace with its store in a scratch directory,
# driven by vesperlinctl over the control socket. Stores a tunnel with `put`,
# connects it, checks that `status` shows it connected, that a ping and a
# TCP transfer cross it, that `watch` shows it as the app would, that `get`
# never shows the password, that `disconnect` takes the device and routes
# away, and that `shutdown` ends the service cleanly.
#
# Usage: service.sh VESPERLIN VESPERLINCTL CONNECTIP-SERVER SCRIPTS-DIR
# Exits 77 (skipped) where network namespaces or TUN devices are not available.
set -uo pipefail
vesperlin=$1 ctl=$2 server=$3 scripts=$4
source "$scripts/lab-tunnel.bash"

lab_require ip ss ping socat

name=vls$$
C=$name-client S=$name-server R=$name-remote
tmp=$(mktemp -d)
sock=$tmp/ctl.sock
svc=""
cleanup() {
  [ -n "$svc" ] && kill -KILL "$svc" 2>/dev/null
  "$scripts/netns-lab" down "$name"
  rm -rf "$tmp"
}
trap cleanup EXIT
"$scripts/netns-lab" up "$name" >"$tmp/lab.log" 2>&1 ||
  skip "cannot build the namespaces: $(tail -1 "$tmp/lab.log")"

lab_label=service
ctl() { timeout 70 "$ctl" -socket "$sock" "$@"; }
# status_is STATE SECONDS: until `status tun` reports STATE.
status_is() {
  local deadline=$((SECONDS + $2))
  until ctl status tun 2>/dev/null | grep -q "^tun $1 "; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

phase "the gateway and the service"
lab_server gw 8443 "${lab_gateway[@]}" || fail "server did not start"
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vesperlin-lab ip netns exec "$C" \
  "$vesperlin" -service -dir "$tmp/conf" -socket "$sock" -v >"$tmp/service.out" 2>"$tmp/service.err" &
svc=$!
wait_for "$tmp/service.err" 'msg="vesperlin service started"' 15 || fail "the service did not start"
[ "$(stat -c %a "$sock")" = 660 ] || fail "socket mode $(stat -c %a "$sock"), want 660"

phase "put, list, get"
# A tunnel over the control socket carries its CA inline.
cat >"$tmp/tun.conf" <<CONF
[Server]
URL = https://$lab_listen:8443
Client = alice
Password = $lab_password
CAData = $(grep -v -- '-----' "$tmp/certs/ca.pem" | tr -d '\n')
CONF
ctl put tun "$tmp/tun.conf" || fail "put failed"
ctl list >"$tmp/list.out" || fail "list failed"
grep -qx 'tun' "$tmp/list.out" || fail "list: $(cat "$tmp/list.out")"
ctl get tun >"$tmp/get.out" 2>&1 || fail "get failed"
grep -qF "$lab_password" "$tmp/get.out" && fail "get printed the password"
grep -q 'the password is set' "$tmp/get.out" || fail "get did not say a password is set"
ctl put 'bad name' "$tmp/tun.conf" 2>"$tmp/bad.err" && fail "put took an invalid name"
grep -q '^vesperlinctl: invalid: invalid tunnel name' "$tmp/bad.err" ||
  fail "invalid name: $(cat "$tmp/bad.err")"

phase "connect, status, traffic"
ctl connect tun || fail "connect failed"
status_is connected 30 || fail "not connected: $(ctl status 2>&1)"
line=$(ctl status tun)
grep -q 'device=tun addresses=10.201.3.2/32 routes=10.201.2.0/24' <<<"$line" ||
  fail "status: $line"
ctl -json status | grep -q '"state":"connected"' || fail "status -json: $(ctl -json status)"
ctl connect tun 2>"$tmp/busy.err" && fail "a second connect was accepted"
grep -q '^vesperlinctl: busy: tun is connected' "$tmp/busy.err" || fail "busy: $(cat "$tmp/busy.err")"
grep -q "dev tun" <<<"$(ip -n "$C" route show 10.201.2.0/24)" || fail "no tunnel route"
ip netns exec "$C" ping -c 2 -i 0.2 -W 3 -q $lab_remote >"$tmp/ping.out" 2>&1 ||
  fail "no ping through the tunnel"
lab_transfer 5 || fail "the 5 MB transfer failed or arrived damaged"
echo "transfer of 5 MB through the service's tunnel: $transfer_ms ms"
ctl stats | grep -q 'rx_packets=[1-9]' || fail "stats: $(ctl stats 2>&1)"
ctl logs | grep -qE ' INFO connected .*tunnel=tun' || fail "logs: $(ctl logs 2>&1 | tail -5)"
# The app's view of it, through the app's model and texts.
timeout 30 "$ctl" -socket "$sock" watch -once -lang en >"$tmp/watch.out" 2>&1 ||
  fail "watch -once: $(cat "$tmp/watch.out")"
grep -qx 'tun: connected (HTTP/[123].*)' "$tmp/watch.out" &&
  grep -qx '  \[x\] tun  connected' "$tmp/watch.out" &&
  grep -qx '      Routes: 10.201.2.0/24' "$tmp/watch.out" || fail "watch -once: $(cat "$tmp/watch.out")"

phase "disconnect: device and routes gone"
ctl disconnect tun || fail "disconnect failed"
ctl status | grep -q '^tun stopped' || fail "status after disconnect: $(ctl status 2>&1)"
ip -n "$C" link show tun >/dev/null 2>&1 && fail "the device is still there"
routes=$(ip -n "$C" route show)
grep -qE "10.201.2.0/24|$lab_listen" <<<"$routes" && fail "routes left behind: $routes"

phase "shutdown"
ctl shutdown || fail "shutdown failed"
deadline=$((SECONDS + 15))
while kill -0 "$svc" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
kill -0 "$svc" 2>/dev/null && fail "the service did not stop"
wait "$svc"
code=$?
svc=""
[ $code -eq 0 ] || fail "the service exited $code"
[ -e "$sock" ] && fail "the socket was left behind"
grep -qF "$lab_password" "$tmp"/service.err "$tmp"/service.out && fail "the password was logged"
grep -q 'msg="vesperlin service stopped"' "$tmp/service.err" || fail "no stop line"

phase done
echo "ok (service)"
