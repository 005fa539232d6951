#!/usr/bin/env bash
# A real tunnel between network namespaces: `vesperlinctl up` in the client
# namespace against the test server in gateway mode in the server namespace,
# with one transport. Checks that the tunnel comes up with the server's host
# route via the client's gateway, that a ping and a 20 MB TCP transfer reach
# the remote namespace intact, that a killed and restarted server is
# reconnected to, that stopping takes the device, routes and DNS away, that
# a refusing server ends the engine as refused and that a moved network is
# followed.
#
# Usage: tunnel.sh VESPERLINCTL CONNECTIP-SERVER SCRIPTS-DIR TRANSPORT
# Exits 77 (skipped) where network namespaces or TUN devices are not available.
set -uo pipefail
ctl=$1 server=$2 scripts=$3 transport=$4
source "$scripts/lab-tunnel.bash"

lab_require ip ss ping socat

name=vle$$
C=$name-client S=$name-server R=$name-remote
tmp=$(mktemp -d)
cleanup() {
  # netns-lab down ends every process left in the namespaces.
  "$scripts/netns-lab" down "$name"
  rm -rf "$tmp"
}
trap cleanup EXIT
"$scripts/netns-lab" up "$name" >"$tmp/lab.log" 2>&1 ||
  skip "cannot build the namespaces: $(tail -1 "$tmp/lab.log")"

lab_label=$transport
# count FILE PATTERN: the lines of FILE that match.
count() { grep -cE "$2" "$1" 2>/dev/null; }
# delays_ms LOG: the delays before each reconnection the engine logged, in ms.
delays_ms() {
  grep -oE 'msg="disconnected; reconnecting".* in=[0-9.]+m?s' "$1" | grep -oE '[0-9.]+m?s$' |
    awk '/ms$/ { print int($0); next } { print int($0 * 1000) }'
}
# phase TITLE: marks where the test is, with the seconds since it began.
ping_remote() { ip netns exec "$C" ping -c 2 -i 0.2 -W 3 -q $lab_remote >"$tmp/ping.log" 2>&1; }

phase "up, host route, ping, transfer"
start_server gw 8443 "${lab_gateway[@]}"
lab_tunnel_file tun 8443 $transport
lab_client tun
wait_for "$tmp/tun.out" '^connected .* dns=' 20 || fail "the tunnel did not come up with its DNS"
line=$(grep '^connected ' "$tmp/tun.out" | tail -1)
want_transport=$transport
[ "$transport" = auto ] && want_transport='h[123]'
grep -qE "transport=$want_transport " <<<"$line" || fail "wrong transport in: $line"
grep -q 'device=tun addresses=10.201.3.2/32 routes=10.201.2.0/24 dns=10.201.2.53' <<<"$line" ||
  fail "wrong device, addresses, routes or DNS in: $line"
grep -qF "$lab_password" "$tmp"/tun.out "$tmp"/tun.err && fail "the password was printed"

hostroute=$(ip -n "$C" route show $lab_listen/32)
grep -q "via 10.201.1.1 dev eth0" <<<"$hostroute" ||
  fail "no host route to the server via the gateway: $hostroute"
grep -q "dev tun" <<<"$(ip -n "$C" route show 10.201.2.0/24)" || fail "no tunnel route"

ping_remote || fail "no ping through the tunnel: $(cat "$tmp/ping.log")"
lab_transfer 20 ||
  fail "the 20 MB transfer failed or arrived damaged ($(stat -c %s "$tmp/received" 2>&1) bytes)"
echo "transfer of 20 MB over $transport: $transfer_ms ms"

phase "the server goes away and comes back"
# Over QUIC the engine hears of a dead server only from the idle timeout (30 s
# after the keep-alive that follows the last packet received), and each dial
# of the dead server waits out the handshake timeout (10 s).
kill -KILL "$gw"
wait "$gw" 2>/dev/null
ups=$(count "$tmp/tun.out" '^connected ')
wait_for "$tmp/tun.out" '^reconnecting ' 50 || fail "the engine did not notice the server was gone"
# The server stays away for one more dial, so the back-off shows: each delay
# is drawn from [b/2, b) with b doubling from 1 s, so the second is longer.
deadline=$((SECONDS + 20))
until [ "$(count "$tmp/tun.err" 'disconnected; reconnecting')" -ge 2 ]; do
  [ $SECONDS -lt $deadline ] || fail "no second attempt while the server was away"
  sleep 0.1
done
delays=($(delays_ms "$tmp/tun.err"))
[ "${delays[1]}" -gt "${delays[0]}" ] || fail "the back-off did not grow: ${delays[*]} ms"
start_server gw 8443 "${lab_gateway[@]}"
deadline=$((SECONDS + 30))
until [ "$(count "$tmp/tun.out" '^connected ')" -gt "$ups" ]; do
  [ $SECONDS -lt $deadline ] || fail "no reconnection after the server came back"
  sleep 0.1
done
ping_remote || fail "no ping after reconnecting: $(cat "$tmp/ping.log")"

phase "stop: everything taken back"
lab_stop "$client"
[ $code -eq 0 ] || fail "vesperlinctl up exited $code after SIGTERM"
last=$(tail -1 "$tmp/tun.out")
grep -q '^stopped ' <<<"$last" || fail "the last status is not stopped: $last"
grep -q 'dns=' <<<"$last" && fail "DNS still set after stop: $last"
ip -n "$C" link show tun >/dev/null 2>&1 && fail "the device is still there"
routes=$(ip -n "$C" route show)
grep -qE "10.201.2.0/24|$lab_listen" <<<"$routes" && fail "routes left behind: $routes"

phase "a server that refuses"
start_server refuser 8444 --refuse 403
lab_tunnel_file refused 8444 $transport
lab_client refused
deadline=$((SECONDS + 30))
while kill -0 "$client" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
kill -0 "$client" 2>/dev/null && fail "the engine kept going against a refusing server"
wait "$client"
code=$?
[ $code -eq 1 ] || fail "exit $code after refusals, want 1"
last=$(tail -1 "$tmp/refused.out")
grep -q '^refused ' <<<"$last" || fail "did not end refused: $last"

phase "a network that moved"
start_server mover 8445 --moved "https://$lab_listen:8443"
lab_tunnel_file moved 8445 $transport
lab_client moved
wait_for "$tmp/moved.out" "^connected .*moved_to=https://$lab_listen:8443" 20 ||
  fail "the move was not followed"
ping_remote || fail "no ping after the move: $(cat "$tmp/ping.log")"
lab_stop "$client"
[ $code -eq 0 ] || fail "vesperlinctl up exited $code after SIGTERM"

phase done
echo "ok ($transport)"
