#!/usr/bin/env bash
# The reading of iperf3's reports in bench/throughput: figures come out only
# when the report holds them all, and a failed run or search says "failed",
# never a number (iperf3 3.12 exits 0 with -J when it could not connect).
#
# Usage: iperf3_test.sh BENCH-DIR
set -uo pipefail
command -v jq >/dev/null || { echo "SKIP: jq is not installed (scripts/setup installs it)"; exit 77; }
source "$1/iperf3.bash"

failures=0
expect() { # expect WHAT GOT WANT
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got \"$2\", want \"$3\""
    failures=$((failures + 1))
  fi
}

tcp='{"end": {"sum_received": {"seconds": 2, "bytes": 500000000, "bits_per_second": 2e9},
  "cpu_utilization_percent": {"host_total": 30, "remote_total": 20}}}'
udp='{"end": {"sum_received": {"bits_per_second": 987654321.9, "lost_percent": 0.25}}}'
refused='{"start": {"connected": []}, "intervals": [], "end": {},
  "error": "unable to connect to server: Connection refused"}'
partial='{"end": {"sum_received": {"bits_per_second": 1e9}}}'

expect "TCP report" "$(iperf3_tcp "$tcp" 50 100)" "2 1.5 4"
expect "UDP report" "$(iperf3_udp "$udp")" "987654321 0.25"
for report in "$refused" "$partial" "" "not json {"; do
  expect "TCP from ${report:0:20}" "$(iperf3_tcp "$report" 0 100 || echo failed)" "failed"
  expect "UDP from ${report:0:20}" "$(iperf3_udp "$report" || echo failed)" "failed"
done
expect "error text" "$(iperf3_error "$refused")" "unable to connect to server: Connection refused"
expect "figure" "$(figure 1.234)" "1.23"
expect "failed figure" "$(figure failed)" "failed"

# udp_search against a link that carries up to `capacity` bit/s and loses
# nothing up to `lossless` bit/s. Above that a probe loses 5% ("lossy"), or
# fails unless it is the unlimited first probe ("fail"); on a "dead" link
# every probe fails, as over a tunnel whose control connection starves.
udp_probe() {
  local rate=$1
  [ "$over" = dead ] && return 1
  if [ "$rate" -eq 0 ]; then
    rate=$capacity
  elif [ "$rate" -gt "$lossless" ] && [ "$over" = fail ]; then
    return 1
  fi
  if [ "$rate" -le "$lossless" ]; then echo "$rate 0"; else echo "$rate 5"; fi
}
search() { # search CAPACITY LOSSLESS OVER
  capacity=$1 lossless=$2 over=$3
  udp_search
}
expect "no probe works" "$(search 1000000000 0 dead)" "failed"
expect "every rate loses" "$(search 1000000000 0 lossy)" "failed"
expect "the link's whole rate is loss-free" "$(search 900000000 900000000 lossy)" "0.9"
expect "halving" "$(search 1000000000 700000000 lossy)" "0.7"
expect "a failing probe counts as lossy" "$(search 1000000000 700000000 fail)" "0.7"

[ $failures -eq 0 ] && echo ok
exit $((failures > 0))
