# The figures of iperf3's JSON reports, for bench/throughput (sourced). iperf3
# 3.12 exits 0 with -J even when the run failed (the report then holds
# "error" and an empty "end"), so every figure is checked: a function prints
# its figures only when all of them are numbers, and otherwise prints nothing
# and fails.

# iperf3_error JSON: the error iperf3 reported, or "no result".
iperf3_error() {
  jq -r '.error // "no result"' <<<"$1" 2>/dev/null || echo "not a report"
}

# iperf3_tcp JSON TICKS HZ: "Gbit/s cpu_seconds gbit" of a TCP run, where
# the CPU seconds are both iperf3 ends' plus TICKS clock ticks (HZ a second)
# of the tunnel's processes.
iperf3_tcp() {
  [ -n "$1" ] || return 1
  jq -er --argjson t "$2" --argjson hz "$3" '
    if .error != null then empty else
      .end
      | [.sum_received.bits_per_second, .sum_received.bytes, .sum_received.seconds,
         .cpu_utilization_percent.host_total, .cpu_utilization_percent.remote_total]
      | if all(type == "number") then
          "\(.[0] / 1e9) \((.[3] + .[4]) / 100 * .[2] + $t / $hz) \(.[1] * 8 / 1e9)"
        else empty end
    end' <<<"$1" 2>/dev/null
}

# iperf3_udp JSON: "received_bit/s loss_percent" of a UDP run.
iperf3_udp() {
  [ -n "$1" ] || return 1
  jq -er '
    if .error != null then empty else
      .end.sum_received
      | [.bits_per_second, .lost_percent]
      | if all(type == "number") then "\(.[0] | floor) \(.[1])" else empty end
    end' <<<"$1" 2>/dev/null
}

# is_number TEXT: whether TEXT is a measured figure (not "failed").
is_number() {
  [[ $1 =~ ^[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$ ]]
}

# figure TEXT: a figure with two decimals, or "failed".
figure() {
  if is_number "$1"; then printf '%.2f' "$1"; else printf 'failed'; fi
}

# udp_search: the highest UDP rate with less than 1% loss, in Gbit/s, or
# "failed" when no probe found one. Calls udp_probe RATE (in bit/s, 0 for
# unlimited), which the caller defines: it prints "received_bit/s
# loss_percent" or fails. The first probe is unlimited; its received rate
# bounds the search, which then halves the interval between the best
# loss-free and the lowest lossy rate, in at most max_udp_probes probes
# (default 7). A probe that fails counts as lossy.
udp_search() {
  local rate recv loss good=0 bad best=0 i probes=${max_udp_probes:-7}
  if ! read -r recv loss < <(udp_probe 0) || ! [[ $recv =~ ^[0-9]+$ ]]; then
    echo failed
    return
  fi
  bad=$recv
  rate=$recv
  for ((i = 1; i < probes && rate > 0; i++)); do
    if read -r recv loss < <(udp_probe "$rate") && [[ $recv =~ ^[0-9]+$ ]] &&
      awk -v l="$loss" 'BEGIN { exit !(l < 1) }'; then
      good=$rate
      [ "$recv" -gt "$best" ] && best=$recv
      [ "$i" -eq 1 ] && break # the unlimited probe's rate itself is loss-free
    else
      bad=$rate
    fi
    # Stop once the interval is within 5% of the rate.
    [ $((bad - good)) -lt $((bad / 20)) ] && break
    if [ "$good" -eq 0 ]; then rate=$((bad * 6 / 10)); else rate=$(((good + bad) / 2)); fi
  done
  if [ "$best" -eq 0 ]; then echo failed; else awk -v b="$best" 'BEGIN { print b / 1e9 }'; fi
}
