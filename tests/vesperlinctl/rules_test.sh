#!/usr/bin/env bash
# vesperlinctl rules: check prints the warnings on stderr and the canonical
# rules on stdout; a bad file names itself and the line; lookup and
# exceptions answer from the file; bad usage exits 2.
set -u
ctl=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

printf '# office\r\n10.0.0.0/8, direct\r\n10.1.2.3/16 , PROXY\r\n2001:db8::/32, direct\r\n10.7.0.0/8, proxy\r\nall, proxy # rest\r\n' >"$tmp/good.rule"
out=$("$ctl" rules check "$tmp/good.rule" 2>"$tmp/err"); rc=$?
[ $rc -eq 0 ] || fail "check: exit $rc"
want=$'10.0.0.0/8, proxy\n10.1.0.0/16, proxy\n2001:db8::/32, direct\nall, proxy'
[ "$out" = "$want" ] || fail "check printed: $out"
[ "$(cat "$tmp/err")" = "line 5: 10.0.0.0/8 is also on line 2 with direct; line 5 wins" ] ||
  fail "check warned: $(cat "$tmp/err")"

printf '10.0.0.0/8, direct\nall, proxy\n10.2.0.0/16, direct\n' >"$tmp/bad.rule"
err=$("$ctl" rules check "$tmp/bad.rule" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "bad file: exit $rc"
[ "$err" = "$tmp/bad.rule: line 3: a rule after the fallback (all, line 2): the fallback must be the last rule" ] ||
  fail "bad file: $err"

out=$("$ctl" rules lookup "$tmp/good.rule" 10.1.9.9 2001:db8::1 8.8.8.8); rc=$?
[ $rc -eq 0 ] || fail "lookup: exit $rc"
[ "$out" = $'10.1.9.9 proxy\n2001:db8::1 direct\n8.8.8.8 proxy' ] || fail "lookup printed: $out"
"$ctl" rules lookup "$tmp/good.rule" not-an-address >/dev/null 2>&1; rc=$?
[ $rc -eq 1 ] || fail "lookup of a bad address: exit $rc"

printf '10.0.0.0/8, direct\n10.0.0.0/9, proxy\n2001:db8::/32, direct\nall, proxy\n' >"$tmp/ex.rule"
out=$("$ctl" rules exceptions "$tmp/ex.rule"); rc=$?
[ $rc -eq 0 ] && [ "$out" = "10.128.0.0/9" ] || fail "exceptions: exit $rc: $out"
out=$("$ctl" rules exceptions -6 "$tmp/ex.rule")
[ "$out" = "2001:db8::/32" ] || fail "exceptions -6: $out"

for args in "rules" "rules check" "rules lookup $tmp/good.rule" "rules exceptions -4 $tmp/ex.rule" "rules nothing"; do
  "$ctl" $args >/dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "usage ($args): exit $rc"
done
# up with rules: the flags are checked, and a rule file that does not parse
# stops it before anything on the machine changes.
printf '[Server]\nURL = https://vpn.example/x\nClient = a\nPassword = p\n' >"$tmp/t.conf"
for args in "up -rules-mode native $tmp/t.conf" "up -rules $tmp/ex.rule -rules-mode fast $tmp/t.conf" \
  "up $tmp/t.conf -rules"; do
  "$ctl" $args >/dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "usage ($args): exit $rc"
done
err=$(timeout 20 "$ctl" up -rules "$tmp/bad.rule" -rules-mode native "$tmp/t.conf" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "up with a bad rule file: exit $rc"
case $err in
*"line 3: a rule after the fallback"*) ;;
*) fail "up with a bad rule file: $err" ;;
esac
echo ok
