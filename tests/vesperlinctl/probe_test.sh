#!/usr/bin/env bash
# vesperlinctl probe against the test server program: a session with its
# assignment and a ping (exit 0), a refusal (exit 1), bad usage (exit 2); the
# password never shows.
set -u
ctl=$1
server=$2
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$server" --listen 127.0.0.1:0 --cert-dir "$tmp" --client alice --password s3cret-pass \
  --address 10.0.0.2/32 --route 10.0.0.0/8 --dns 10.0.0.53 >"$tmp/server.out" 2>&1 &
pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$tmp/server.out")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || fail "the server did not start: $(cat "$tmp/server.out")"

conf() { printf '[Server]\nURL = %s\nClient = alice\nPassword = %s\nCA = %s/ca.pem\n' "$url" "$1" "$tmp" >"$tmp/t.conf"; }

conf s3cret-pass
out=$(timeout 60 "$ctl" probe -transport h2 -ping 10.0.0.1 -count 1 "$tmp/t.conf" 2>&1); rc=$?
[ $rc -eq 0 ] || fail "probe: exit $rc: $out"
grep -q '^transport:  h2$' <<<"$out" || fail "no transport line in: $out"
grep -q '^installs:   10.0.0.0/8$' <<<"$out" || fail "no routes line in: $out"
grep -q '^reply from 10.0.0.1: seq=1 ' <<<"$out" || fail "no ping reply in: $out"
grep -q 's3cret-pass' <<<"$out" && fail "the password was printed"

conf wrong-pass
out=$(timeout 60 "$ctl" probe -json "$tmp/t.conf" 2>&1); rc=$?
[ $rc -eq 1 ] || fail "refused: exit $rc: $out"
grep -q '"error":"the server answered like a website: wrong credentials, user or URL (status 401)' <<<"$out" \
  || fail "refused: got: $out"

"$ctl" probe -count 0 "$tmp/t.conf" >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "usage: exit $rc"
echo ok
