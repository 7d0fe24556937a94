#!/bin/sh
# snmpd "pass" helper for the SNMP driver tests: serves the object identifiers
# listed in the file ups.values next to this script, re-read on every request, so
# a test changes what the agent serves by replacing that file.
# Line format: OID TYPE VALUE   (numeric OID with a leading point;
# TYPE: integer|gauge|counter|timeticks|string|octet|objectid|ipaddress)
# SET is refused.
f="${0%/*}/ups.values"
case "$1" in -s) echo not-writable; exit 0;; esac
exec awk -v mode="$1" -v req="$2" '
function cmp(a, b,   x, y, n, m, i) {
  n = split(a, x, "."); m = split(b, y, ".")
  for (i = 2; i <= n && i <= m; i++)
    if (x[i] + 0 != y[i] + 0) return (x[i] + 0 < y[i] + 0) ? -1 : 1
  return n - m
}
$1 ~ /^\./ {
  if (mode == "-g") { if ($1 == req) hit = $0 }
  else if (mode == "-n" && cmp($1, req) > 0 && (best == "" || cmp($1, best) < 0)) { best = $1; hit = $0 }
}
END {
  if (hit == "") exit 0
  split(hit, w, " "); v = hit; sub(/^[^ ]+[ ]+[^ ]+[ ]*/, "", v)
  print w[1]; print w[2]; print v
}' "$f"
