#!/usr/bin/env bash
# vesperlinctl check: canonical text and exit 0 for a good file, the
# located error and exit 1 for a bad one, exit 2 for bad usage; the password
# never shows.
set -u
ctl=$1
examples=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$("$ctl" check "$examples/office.conf" 2>"$tmp/err"); rc=$?
[ $rc -eq 0 ] || fail "good file: exit $rc"
grep -qx 'URL = https://vpn.example.com/office' <<<"$out" || fail "good file: no URL line in: $out"
grep -q 'correct#horse' <<<"$out$(cat "$tmp/err")" && fail "the password was printed"
grep -q 'password is set' "$tmp/err" || fail "no note about the password"

printf '[Server]\nURL = https://h\nClient = a\nQueues = 3\n' >"$tmp/bad.conf"
err=$("$ctl" check "$tmp/bad.conf" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "bad file: exit $rc"
[ "$err" = "$tmp/bad.conf:4: unknown key Queues in [Server]" ] || fail "bad file: got: $err"

"$ctl" check >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "usage: exit $rc"
echo ok
