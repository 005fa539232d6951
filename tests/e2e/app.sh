#!/usr/bin/env bash
# The app's logic (model and controller) run headless against the service
# owning a real tunnel: the headless test binary starts `vesperlin -service`
# in the client namespace and, as the app would, imports the lab's tunnel
# file (its CA file made inline), connects it, watches the model reach
# "connected" through the service's events and the counters move with a
# ping, disconnects, kills the service while connected and sees the model
# start it again and read its state anew, and quits.
#
# Usage: app.sh HEADLESS-TEST VESPERLINCTL CONNECTIP-SERVER SCRIPTS-DIR
# Exits 77 (skipped) where network namespaces or TUN devices are not available.
set -uo pipefail
headless=$1 ctl=$2 server=$3 scripts=$4
source "$scripts/lab-tunnel.bash"

lab_begin vla ss ping
lab_label=app

phase "the gateway"
start_server gw 8443 "${lab_gateway[@]}"
lab_tunnel_file tun 8443 h2

phase "the app against the service"
# The engine's DNS requests go to a bus that does not exist: the machine's
# own resolver must never hear of links inside the namespace.
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vesperlin-lab \
  VESPERLIN_LAB_NETNS=$C VESPERLIN_LAB_TUNNEL=$tmp/tun.conf VESPERLIN_LAB_REMOTE=$lab_remote \
  timeout 200 "$headless" --gtest_filter=HeadlessTest.ConnectsThroughTheService \
  >"$tmp/headless.out" 2>&1 || fail "the headless run failed"
grep -q '^\[  PASSED  \] 1 test' "$tmp/headless.out" || fail "the headless run did not run"

phase done
echo "ok (app)"
