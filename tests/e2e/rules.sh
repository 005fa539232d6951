#!/usr/bin/env bash
# Native rules over a real tunnel: `vesperlinctl up -rules FILE -rules-mode
# native` in the client namespace, with a second network outside the tunnel
# (netns-lab outside) that tells by the source address which way a
# connection came. A direct exception is routed via the physical gateway
# and reached outside the tunnel while the rest goes through it; a changed
# rule file moves the traffic without a reconnection; with the fallback
# direct only the proxy exception goes through the tunnel; stopping takes
# every rule route back, the direct ones via the gateway included.
#
# Usage: rules.sh VESPERLINCTL CONNECTIP-SERVER SCRIPTS-DIR TRANSPORT
# Exits 77 (skipped) where network namespaces or TUN devices are not available.
set -uo pipefail
ctl=$1 server=$2 scripts=$3 transport=$4
source "$scripts/lab-tunnel.bash"

lab_begin vlr ss ping socat
"$scripts/netns-lab" outside "$lab_name" >>"$tmp/lab.log" 2>&1 ||
  skip "cannot add the outside network: $(tail -1 "$tmp/lab.log")"
O=$lab_name-outside
client_addr=10.201.1.2 tunnel_addr=10.201.3.2

lab_label=$transport
# way ADDR: the device the client's routing table picks for ADDR.
way() { ip -n "$C" route get "$1" | grep -oE 'dev [^ ]+' | head -1; }
# until_way ADDR DEV: waits (at most 15 s) until ADDR goes by DEV.
until_way() {
  local deadline=$((SECONDS + 15))
  until [ "$(way "$1")" = "dev $2" ]; do
    [ $SECONDS -lt $deadline ] || fail "$1 does not go by $2 but $(way "$1")"
    sleep 0.2
  done
}
# expect_seen NS ADDR SOURCE: a connection to ADDR arrives from SOURCE.
expect_seen() {
  local seen
  seen=$(lab_seen_as "$1" "$2")
  [ "$seen" = "$3" ] || fail "a connection to $2 came from '${seen}', want $3"
}
reconnections() { grep -c 'disconnected; reconnecting' "$tmp/tun.err"; }

phase "fallback proxy, the outside network direct"
lab_server gw 8443 --gateway 10.201.3.0/24 --route 10.201.2.0/24,10.201.4.0/24 ||
  fail "the server did not start"
lab_tunnel_file tun 8443 "$transport"
printf '# the outside network without the tunnel\n10.201.4.0/24, direct\nall, proxy\n' >"$tmp/rules"
lab_client tun -rules "$tmp/rules" -rules-mode native
wait_for "$tmp/tun.out" '^connected ' 20 || fail "the tunnel did not come up"
wait_for "$tmp/tun.err" 'msg="rules on" mode=native' 10 || fail "the native rules were not applied"
route=$(ip -n "$C" route show 10.201.4.0/24)
grep -q "via 10.201.1.1 dev eth0" <<<"$route" || fail "no direct route via the gateway: '$route'"
[ "$(way $lab_outside)" = "dev eth0" ] || fail "$lab_outside goes by $(way $lab_outside)"
[ "$(way $lab_remote)" = "dev tun" ] || fail "$lab_remote goes by $(way $lab_remote)"
[ "$(way 192.0.2.1)" = "dev tun" ] || fail "the fallback does not go through the tunnel"
expect_seen "$O" $lab_outside $client_addr
ip netns exec "$C" ping -c 2 -i 0.2 -W 3 -q $lab_remote >/dev/null || fail "no ping through the tunnel"
expect_seen "$R" $lab_remote $tunnel_addr

phase "the rule file changes: everything through the tunnel"
printf 'all, proxy\n' >"$tmp/rules.new" && mv "$tmp/rules.new" "$tmp/rules"
until_way $lab_outside tun
[ -z "$(ip -n "$C" route show 10.201.4.0/24)" ] || fail "the direct route stayed"
expect_seen "$O" $lab_outside $tunnel_addr

phase "fallback direct, the remote network through the tunnel"
printf '10.201.2.0/24, proxy\nall, direct\n' >"$tmp/rules.new" && mv "$tmp/rules.new" "$tmp/rules"
until_way $lab_outside eth0
[ "$(way $lab_remote)" = "dev tun" ] || fail "$lab_remote goes by $(way $lab_remote)"
[ "$(way 192.0.2.1)" = "dev eth0" ] || fail "the fallback goes by $(way 192.0.2.1)"
ip -n "$C" route show | grep -qE '^(0\.0\.0\.0|128\.0\.0\.0)/1' && fail "default routes into the tunnel"
expect_seen "$O" $lab_outside $client_addr
expect_seen "$R" $lab_remote $tunnel_addr
[ "$(reconnections)" -eq 0 ] || fail "the rule changes made the tunnel reconnect"

phase "stop with a direct route in place: every rule route taken back"
printf '10.201.4.0/24, direct\nall, proxy\n' >"$tmp/rules.new" && mv "$tmp/rules.new" "$tmp/rules"
until_way 192.0.2.1 tun
[ "$(way $lab_outside)" = "dev eth0" ] || fail "$lab_outside goes by $(way $lab_outside)"
grep -q "via 10.201.1.1 dev eth0" <<<"$(ip -n "$C" route show 10.201.4.0/24)" ||
  fail "the direct route did not come back"
lab_stop "$client"
[ $code -eq 0 ] || fail "vesperlinctl up exited $code after SIGTERM"
routes=$(ip -n "$C" route show)
grep -qE '10\.201\.(2|4)\.0/24|/1 ' <<<"$routes" && fail "routes left behind: $routes"
ip -n "$C" link show tun >/dev/null 2>&1 && fail "the device is still there"

phase done
echo "ok ($transport)"
