#!/usr/bin/env bash
# Userspace split-tunnel rules with a real tunnel between network namespaces:
# `vesperlinctl up -rules FILE -rules-mode userspace`, where the gateway
# advertises both the remote network and the outside one (netns-lab outside)
# and the rules send the outside one direct. A 20 MB TCP transfer, a UDP
# exchange and a ping to the outside namespace work and never reach the
# tunnel server: its device's counters barely move, and the outside namespace
# is left able to answer the client's physical address only. A closed port
# there is refused with a reset. The remote namespace is still reached
# through the tunnel. Stopping stops the stack.
#
# Usage: direct.sh VESPERLINCTL CONNECTIP-SERVER SCRIPTS-DIR TRANSPORT
# Exits 77 (skipped) where network namespaces or TUN devices are not available.
set -uo pipefail
ctl=$1 server=$2 scripts=$3 transport=$4
source "$scripts/lab-tunnel.bash"

lab_begin vlu ss ping socat awk
"$scripts/netns-lab" outside "$lab_name" >>"$tmp/lab.log" 2>&1 ||
  skip "cannot add the outside network: $(tail -1 "$tmp/lab.log")"
O=$lab_name-outside
# Nothing that came through the tunnel can be answered from there.
ip -n "$O" route del default
ip -n "$O" route add 10.201.1.0/24 via 10.201.4.1

lab_label=$transport
# gateway_bytes: the bytes the tunnel server's device has carried, both ways.
gateway_bytes() {
  ip netns exec "$S" cat /sys/class/net/vlgw0/statistics/rx_bytes \
    /sys/class/net/vlgw0/statistics/tx_bytes | awk '{ n += $1 } END { print n + 0 }'
}
# wait_listening NAMESPACE PROTO PORT: until a socket listens there (10 s).
wait_listening() {
  local deadline=$((SECONDS + 10))
  until ip netns exec "$1" ss -Hln"$2" "sport = :$3" | grep -q .; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

phase "up with userspace rules"
lab_server gw 8443 --gateway 10.201.3.0/24 --route 10.201.2.0/24,10.201.4.0/24 ||
  fail "the server did not start"
lab_tunnel_file tun 8443 "$transport"
printf '10.201.4.0/24, direct\nall, proxy\n' >"$tmp/rules"
lab_client tun -rules "$tmp/rules" -rules-mode userspace
wait_for "$tmp/tun.out" '^connected ' 20 || fail "the tunnel did not come up"
wait_for "$tmp/tun.err" 'msg="rules on" .*mode=userspace' 10 || fail "no \"rules on\" record"
grep -q 'direct: the userspace stack started' "$tmp/tun.err" || fail "the stack did not start"
grep -q "dev tun" <<<"$(ip -n "$C" route show 10.201.4.0/24)" ||
  fail "the outside network is not routed into the tunnel, so the rules would see nothing"

phase "direct: ping, UDP, a refused port, 20 MB over TCP"
before=$(gateway_bytes)
ip netns exec "$C" ping -c 2 -i 0.2 -W 5 -q $lab_outside >"$tmp/ping.log" 2>&1 ||
  fail "no answer to a ping to the direct destination: $(cat "$tmp/ping.log")"

ip netns exec "$O" timeout 30 socat -T 10 UDP-LISTEN:5002,reuseaddr EXEC:cat &
echo_pid=$!
wait_listening "$O" u 5002 || fail "the UDP echo did not start"
reply=$(echo "over udp $$" | ip netns exec "$C" timeout 15 socat -t 8 -T 8 - UDP:$lab_outside:5002)
[ "$reply" = "over udp $$" ] || fail "UDP exchange with the direct destination: got \"$reply\""
kill "$echo_pid" 2>/dev/null
wait "$echo_pid" 2>/dev/null

refused=$(ip netns exec "$C" timeout 20 socat -u /dev/null TCP:$lab_outside:5999,connect-timeout=15 2>&1)
grep -q 'Connection refused' <<<"$refused" || fail "a closed direct port was not reset: $refused"

lab_transfer 20 "$O" $lab_outside ||
  fail "the 20 MB direct transfer failed or arrived damaged ($(stat -c %s "$tmp/received" 2>&1) bytes)"
echo "direct transfer of 20 MB through the direct stack over $transport: $transfer_ms ms"
moved=$(($(gateway_bytes) - before))
[ "$moved" -lt 1000000 ] || fail "the tunnel server's device carried $moved bytes of direct traffic"

phase "proxied: the remote network still goes through the tunnel"
before=$(gateway_bytes)
ip netns exec "$C" ping -c 2 -i 0.2 -W 5 -q $lab_remote >"$tmp/ping.log" 2>&1 ||
  fail "no ping through the tunnel: $(cat "$tmp/ping.log")"
lab_transfer 2 || fail "the 2 MB transfer through the tunnel failed"
moved=$(($(gateway_bytes) - before))
[ "$moved" -ge 2000000 ] || fail "only $moved bytes went through the tunnel server's device"

phase "stop"
lab_stop "$client"
[ $code -eq 0 ] || fail "vesperlinctl up exited $code after SIGTERM"
grep -q 'direct: the userspace stack stopped' "$tmp/tun.err" || fail "the stack did not stop"
grep -qF "$lab_password" "$tmp"/tun.out "$tmp"/tun.err && fail "the password was printed"

phase done
echo "ok ($transport)"
