#!/usr/bin/env bash
# The tunnel's DNS through a real systemd-resolved, with one transport. The
# lab's client namespace runs resolved on a bus of its own
# (scripts/lab-resolved); its physical link eth0 has a resolver of the local
# network (10.201.1.1, in the server namespace, answering names of vl.test
# with 10.201.1.99). The remote namespace, reachable only through the tunnel,
# runs the tunnel's resolver 10.201.2.53 (answering 10.201.2.77) and another
# one, 10.201.2.54 (answering 10.201.2.78). Each lookup uses a name of its
# own, so the resolvers' query logs show where every name went.
#
# Checks: a full tunnel gives the link the server's resolver for every name
# ("~.") and lookups are answered through the tunnel, not by the local
# network; after kill -9 of the client resolved forgets the vanished link;
# `DNS = off` sets nothing; `DNS = addresses` sends every name to those
# addresses; stopping reverts the link and names go back to the local
# network (checked at every stop of a tunnel that set DNS); split
# DNS sends only the internal domain through the tunnel; a DNS-over-TLS offer
# turns the link's DNS over TLS on (and nothing falls back to plain DNS); a
# domain resolved refuses leaves the link with nothing of the tunnel's DNS.
#
# Usage: dns.sh VESPERLINCTL CONNECTIP-SERVER SCRIPTS-DIR TRANSPORT
# Exits 77 (skipped) where namespaces, TUN devices, the tools or the
# systemd-resolved package are not available.
set -uo pipefail
ctl=$1 server=$2 scripts=$3 transport=$4
source "$scripts/lab-tunnel.bash"

lab_require ip ss dnsmasq dbus-daemon dbus-send unshare apt-get dpkg

name=vld$$
C=$name-client S=$name-server R=$name-remote
tmp=$(mktemp -d)
chmod 711 "$tmp"  # resolved, running as its own user, reaches its bus in there
cleanup() {
  # netns-lab down ends every process left in the namespaces: the servers,
  # the resolvers, resolved and its bus.
  "$scripts/netns-lab" down "$name"
  rm -rf "$tmp"
}
trap cleanup EXIT

lab_label=$transport
lab_more_logs() {
  [ -s "$tmp/resolved/resolved.log" ] &&
    { echo "--- resolved.log"; grep -vE '^(Sent|Got) message' "$tmp/resolved/resolved.log" | tail -20; }
}

"$scripts/lab-resolved" fetch >"$tmp/fetch.log" 2>&1 ||
  skip "cannot get systemd-resolved: $(tail -1 "$tmp/fetch.log")"
"$scripts/netns-lab" up "$name" >"$tmp/lab.log" 2>&1 ||
  skip "cannot build the namespaces: $(tail -1 "$tmp/lab.log")"

lab_bus=$("$scripts/lab-resolved" start "$C" "$tmp/resolved" 2>"$tmp/start.err") ||
  fail "resolved did not start: $(cat "$tmp/start.err")"
resolvectl() { "$scripts/lab-resolved" resolvectl "$tmp/resolved" "$@"; }
# on_bus ARGS...: a method call to resolved's manager from the client namespace.
on_bus() {
  ip netns exec "$C" env DBUS_SYSTEM_BUS_ADDRESS="$lab_bus" timeout 10 dbus-send --system \
    --print-reply --dest=org.freedesktop.resolve1 /org/freedesktop/resolve1 "$@" 2>&1
}
# known INDEX: whether resolved still has the link with that index.
known() {
  local out
  out=$(on_bus org.freedesktop.resolve1.Manager.GetLink "int32:$1")
  ! grep -q NoSuchLink <<<"$out"
}

# dns_server NAMESPACE ADDRESS ANSWER LOG: a resolver answering every name
# of vl.test with ANSWER and logging each query to $tmp/LOG.log.
dns_server() {
  ip netns exec "$1" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --user=root --bind-interfaces --listen-address="$2" --port=53 --address="/vl.test/$3" \
    --log-queries --log-facility="$tmp/$4.log" --pid-file= >"$tmp/$4.out" 2>&1 &
}
# listening NAMESPACE ADDRESS: until a resolver listens there.
listening() {
  local deadline=$((SECONDS + 10))
  until ip netns exec "$1" ss -Hlun "src $2 and sport = :53" | grep -q .; do
    [ $SECONDS -lt $deadline ] || fail "the resolver on $2 did not start"
    sleep 0.1
  done
}
ip -n "$R" addr add 10.201.2.53/24 dev eth0
ip -n "$R" addr add 10.201.2.54/24 dev eth0
dns_server "$S" 10.201.1.1 10.201.1.99 local
dns_server "$R" 10.201.2.53 10.201.2.77 tunnel
dns_server "$R" 10.201.2.54 10.201.2.78 own
listening "$S" 10.201.1.1
listening "$R" 10.201.2.53
listening "$R" 10.201.2.54
resolvectl dns eth0 10.201.1.1 && resolvectl default-route eth0 yes ||
  fail "cannot give eth0 its resolver"

# lookup NAME ANSWER LINK: resolved answers NAME with ANSWER, learnt on LINK.
lookup() {
  local out
  out=$(resolvectl query --cache=no "$1" 2>&1)
  grep -qE "^$1: $2 +-- link: $3\$" <<<"$out" || fail "lookup of $1: want $2 via $3, got: $out"
}
# asked LOG NAME: whether the resolver that logs to LOG got a query for NAME.
asked() { grep -qE "query\[[A-Z]+\] $2 from" "$tmp/$1.log"; }
# link_status: what resolved says of the tunnel's link (the device takes the
# tunnel's name).
link_status() { resolvectl status "$dev" 2>&1; }
# has_status PATTERN...: the link's status matches every pattern.
has_status() {
  local st
  st=$(link_status)
  for p in "$@"; do
    grep -qE -- "$p" <<<"$st" || fail "the link's DNS lacks \"$p\": $st"
  done
}
lacks_status() {
  local st
  st=$(link_status)
  for p in "$@"; do
    grep -qE -- "$p" <<<"$st" && fail "the link's DNS has \"$p\": $st"
  done
  return 0
}
# serve FLAGS...: the test server as the gateway to the remote network,
# offering FLAGS, in place of the one before.
serve() {
  [ -z "${srv:-}" ] || lab_stop "$srv"
  lab_server srv 8443 --gateway 10.201.3.0/24 "$@" || fail "the server did not start"
}
# up NAME [DNS]: a tunnel NAME to the server, its [Interface] saying DNS =
# DNS when given, up in the client namespace; its device's name in $dev and
# index in $index.
up() {
  dev=$1
  lab_tunnel_file "$1" 8443 $transport
  [ $# -lt 2 ] || printf '[Interface]\nDNS = %s\n\n%s\n' "$2" "$(cat "$tmp/$1.conf")" >"$tmp/$1.conf"
  lab_client "$1"
  wait_for "$tmp/$1.out" "^connected .*device=$dev" 20 || fail "$1: the tunnel did not come up"
  index=$(ip -n "$C" -o link show "$dev" | cut -d: -f1)
  [ -n "$index" ] || fail "$1: no device"
}
# down NAME: SIGTERM to the client; resolved got its revert and no longer
# knows the link.
down() {
  lab_stop "$client"
  [ $code -eq 0 ] || fail "$1: vesperlinctl up exited $code after SIGTERM"
  grep -q "revert request from client PID $client " "$tmp/resolved/resolved.log" ||
    fail "$1: the link's DNS was not reverted"
  known "$index" && fail "$1: resolved still knows link $index after stop"
  return 0
}

phase "full tunnel with the server's resolver"
serve --route 0.0.0.0/0 --dns 10.201.2.53
up full
grep -q 'dns=10.201.2.53' "$tmp/full.out" || fail "no DNS in the status: $(tail -1 "$tmp/full.out")"
has_status 'DNS Servers: 10\.201\.2\.53$' 'DNS Domain: ~\.$' '\+DefaultRoute' '-DNSOverTLS'
lookup full-$transport.vl.test 10.201.2.77 full
grep -qE "query\[A\] full-$transport.vl.test from 10.201.3.2\$" "$tmp/tunnel.log" ||
  fail "the tunnel's resolver was not asked from the tunnel's address"
asked local "full-$transport.vl.test" && fail "a full tunnel's lookup went to the local network"

phase "kill -9: what resolved keeps"
start=${EPOCHREALTIME/./}
kill -KILL "$client"
wait "$client" 2>/dev/null
deadline=$((SECONDS + 10))
while known "$index"; do
  [ $SECONDS -lt $deadline ] ||
    fail "resolved kept link $index 10 s after the client was killed: $(resolvectl status 2>&1)"
  sleep 0.05
done
echo "after kill -9 resolved forgot link $index (its device gone) within" \
  "$(((${EPOCHREALTIME/./} - start) / 1000)) ms"
# The manager's list of servers: (link index, family, address) each.
servers=$(on_bus org.freedesktop.DBus.Properties.Get string:org.freedesktop.resolve1.Manager \
  string:DNS) || fail "cannot list resolved's servers: $servers"
awk '/struct \{/ { getline; print $2 }' <<<"$servers" | grep -qx "$index" &&
  fail "resolved still lists servers of link $index: $servers"
lookup killed-$transport.vl.test 10.201.1.99 eth0
asked tunnel "killed-$transport.vl.test" && fail "a lookup after kill -9 went to the tunnel"

phase "DNS = off"
up off off
# The status still names what the server offered.
grep -q 'dns=10.201.2.53' "$tmp/off.out" || fail "DNS = off: the offer is not in the status"
lacks_status 'DNS Servers' 'DNS Domain'
lookup off-$transport.vl.test 10.201.1.99 eth0
asked tunnel "off-$transport.vl.test" && fail "DNS = off: the tunnel's resolver was asked"
lab_stop "$client"

phase "DNS = addresses"
up own 10.201.2.54
has_status 'DNS Servers: 10\.201\.2\.54$' 'DNS Domain: ~\.$' '\+DefaultRoute'
lookup own-$transport.vl.test 10.201.2.78 own
asked tunnel "own-$transport.vl.test" && fail "DNS = addresses: the offered resolver was asked"

phase "stop: the link's DNS is taken back"
down own
lookup after-$transport.vl.test 10.201.1.99 eth0

phase "split DNS: the internal domain only"
serve --route 10.201.2.0/24 --dns 10.201.2.53 --domain corp.vl.test
up split
has_status 'DNS Servers: 10\.201\.2\.53$' 'DNS Domain: ~corp\.vl\.test$' '-DefaultRoute'
lookup in-$transport.corp.vl.test 10.201.2.77 split
lookup out-$transport.vl.test 10.201.1.99 eth0
asked tunnel "out-$transport.vl.test" && fail "split DNS: a name outside the domain went to the tunnel"
asked local "in-$transport.corp.vl.test" && fail "split DNS: an internal name went to the local network"
down split

phase "DNS over TLS offered"
serve --route 10.201.2.0/24 --dns 10.201.2.53 --domain corp.vl.test --dns-tls dns.vl.test
up dot
has_status 'DNS Servers: 10\.201\.2\.53#dns\.vl\.test$' '\+DNSOverTLS' 'DNS Domain: ~corp\.vl\.test$'
# Nothing answers TLS on 10.201.2.53: the lookup fails rather than falling
# back to plain DNS.
out=$(resolvectl query --cache=no tls-$transport.corp.vl.test 2>&1) &&
  fail "a lookup over TLS succeeded against a resolver without TLS: $out"
asked tunnel "tls-$transport.corp.vl.test" && fail "DNS over TLS fell back to plain DNS"
down dot

phase "a domain resolved refuses"
serve --route 10.201.2.0/24 --dns 10.201.2.53 --domain 'corp.vl.test,bad..vl.test'
up refused
grep -q 'applying the DNS.*Invalid search domain bad\.\.vl\.test' "$tmp/refused.err" ||
  fail "the refusal was not reported"
# Half a configuration would leave the servers taking every name.
lacks_status 'DNS Servers' 'DNS Domain'
lookup refused-$transport.vl.test 10.201.1.99 eth0
asked tunnel "refused-$transport.vl.test" && fail "a refused configuration still sent names to the tunnel"
lab_stop "$client"

phase done
echo "ok ($transport)"
