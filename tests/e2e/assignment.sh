#!/usr/bin/env bash
# What a server's assignment may do to the client's machine, with real
# tunnels between network namespaces (over HTTP/2): an assigned address with a
# wide prefix brings no route with it; a route advertisement that splits into
# 447,528 prefixes is refused with a clear error, and SIGTERM still ends the
# client at once; one just under the limit is installed whole, and SIGTERM
# ends the client within seconds all the same.
#
# Usage: assignment.sh VESPERLINCTL CONNECTIP-SERVER SCRIPTS-DIR
# Exits 77 (skipped) where network namespaces or TUN devices are not available.
set -uo pipefail
ctl=$1 server=$2 scripts=$3
source "$scripts/lab-tunnel.bash"

lab_begin vla awk

# stop_client: SIGTERM, and the client must be gone within 15 seconds.
stop_client() {
  kill -TERM "$client" 2>/dev/null
  local deadline=$((SECONDS + 15))
  while kill -0 "$client" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  if kill -0 "$client" 2>/dev/null; then
    kill -KILL "$client"
    fail "$1: the client was still running 15 s after SIGTERM"
  fi
  wait "$client" || fail "$1: vesperlinctl up exited $? after SIGTERM"
}
# ipv6_blocks FIRST COUNT: COUNT IPv6 ranges, the i-th the /11 block i
# without its first and last address: 232 prefixes each.
ipv6_blocks() {
  awk -v first="$1" -v n="$2" 'BEGIN {
    for (i = first; i < first + n; i++)
      printf "%s%x::1-%x:ffff:ffff:ffff:ffff:ffff:ffff:fffe", (i > first ? "," : ""), i * 32, i * 32 + 31
  }'
}

phase "an address with a wide prefix brings no route with it"
start_server wide 8443 --address 128.0.0.0/1,2000::/3 --route 10.201.2.0/24
lab_tunnel_file wide 8443 h2
lab_client wide
wait_for "$tmp/wide.out" '^connected ' 20 || fail "the tunnel did not come up"
routes=$(ip -n "$C" route show dev wide; ip -n "$C" -6 route show dev wide)
grep -q '^10.201.2.0/24 ' <<<"$routes" || fail "no route for the advertised range: $routes"
grep -qE '^(128\.0\.0\.0/1|2000::/3) ' <<<"$routes" && fail "an address brought its prefix route: $routes"
stop_client wide

phase "a flood of routes is refused"
start_server flood 8444 --address 10.201.3.2/32 --route "$(ipv6_blocks 0 1929)"
lab_tunnel_file flood 8444 h2
lab_client flood
wait_for "$tmp/flood.out" '^reconnecting .*error="too many routes: 447528 \(at most 10000\)"' 60 ||
  fail "the flood was not refused"
n=$(ip -n "$C" -6 route show | wc -l)
[ "$n" -lt 100 ] || fail "$n IPv6 routes in the client's table"
stop_client flood

phase "just under the limit: installed, and stopping still takes seconds"
start_server big 8445 --address 10.201.3.2/32 --route "$(ipv6_blocks 0 43)"
lab_tunnel_file big 8445 h2
lab_client big
wait_for "$tmp/big.out" '^connected ' 60 || fail "the tunnel did not come up"
n=$(ip -n "$C" -6 route show dev big | wc -l)
[ "$n" -eq 9976 ] || fail "$n routes through the device, want 9976"
stop_client big
ip -n "$C" link show big >/dev/null 2>&1 && fail "the device is still there"

phase done
echo "ok"
