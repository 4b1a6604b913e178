#!/usr/bin/env bash
# Bytes on the wire for a first visit to "/" and "/dashboard" (the HTML and
# every style sheet, script, image and icon they link, as a browser with an
# empty cache fetches them, accepting gzip, deflate and br), for a reference
# build and this tree's, in the same run on the same seeded database. Reports
# both totals and their ratio (target: at most 0.5).
#
#   bench/site/run.sh <reference quorvel binary>
#
# QV_QUORVEL_BIN names this tree's binary when it is built already (the
# script builds it otherwise).
#
# A reference is built from another commit in a worktree of its own, e.g.
#   git worktree add --detach ../qv-ref main && (cd ../qv-ref && scripts/build.sh quorvel)
#   bench/site/run.sh ../qv-ref/build/cmd/quorvel/quorvel
#
# Both servers run the development seed (users and the starter catalog) with
# every request signed in as the development user, so "/" is the landing
# page as that user sees it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
ref_bin=$(realpath "${1:?usage: bench/site/run.sh <reference quorvel binary>}")
build=${QV_BUILD_DIR:-$root/build}
this_bin=${QV_QUORVEL_BIN:-}
if [ -z "$this_bin" ]; then
  scripts/build.sh -j2 quorvel >/dev/null
  this_bin=$build/cmd/quorvel/quorvel
fi
this_bin=$(realpath "$this_bin")
scripts/services.sh test start >/dev/null
eval "$(scripts/services.sh test env)"

work=$(mktemp -d)
db=qv_bench_site_$$
admin_url=$QV_TEST_DATABASE_URL
db_url=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/" + sys.argv[2])))' "$admin_url" "$db")
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  psql -qX "$admin_url" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

psql -qX "$admin_url" -c "CREATE DATABASE $db" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
common=(PATH="$PATH" APP_ENV=development APP_URL="$base" HOST=127.0.0.1 PORT="$port" LOG_LEVEL=error
        DATABASE_URL="$db_url" REDIS_URL="$QV_TEST_REDIS_URL" REDIS_PROFILE="benchsite$$"
        ENCRYPTION_KEYS="v1:$(openssl rand -hex 32)" ENCRYPTION_ACTIVE_KEY=v1 SESSION_SECRET="$(openssl rand -hex 32)"
        SEED_DEV_PASSWORD="bench-$(openssl rand -hex 8)" GATEWAY_JOBS=false SERVE_WORKERS=1
        DEV_AUTH_BYPASS=true DEV_AUTH_BYPASS_EMAIL=user@quorvel.local)
(cd "$work" && env -i "${common[@]}" "$this_bin" migrate >/dev/null)
(cd "$work" && env -i "${common[@]}" "$this_bin" seed >/dev/null)

measure() {  # name binary
  (cd "$work" && exec env -i "${common[@]}" "$2" serve >"$work/$1.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 300); do curl -fs "$base/api/system/health" >/dev/null 2>&1 && break; sleep 0.1; done
  # One visit first, so both servers answer from warm caches.
  python3 bench/site/wire.py "$base" / /dashboard >/dev/null
  python3 bench/site/wire.py "$base" / /dashboard >"$work/$1.txt"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  echo "== $1"
  cat "$work/$1.txt"
}

measure reference "$ref_bin"
measure this "$this_bin"
ref=$(awk '/^TOTAL/ {print $2}' "$work/reference.txt")
now=$(awk '/^TOTAL/ {print $2}' "$work/this.txt")
echo
echo "first visit of / and /dashboard: reference $ref bytes, this tree $now bytes, ratio $(awk -v a="$now" -v b="$ref" 'BEGIN {printf "%.3f", a / b}') (target <= 0.5)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
