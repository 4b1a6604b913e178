#!/usr/bin/env bash
# Load on the public pages, as ratios to the health check measured in the
# same run: `quorvel serve` on a database with a catalog of 200 models,
# then wrk -t4 -c64 against GET /api/system/health (the reference), "/",
# "/model/catalog" and "/model/catalog/panel?model=gpt-4o-mini", one after
# the other. Reports requests per second, p99, each ratio, the catalog
# page's size, and how often the frame's probe count ran during the "/"
# round (scans of system_configs, from pg_stat_user_tables) against the
# most the probe cache allows (one per period and worker).
#
#   bench/public/run.sh [seconds per round] [workers]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${1:-30}
workers=${2:-4}
build=${QV_BUILD_DIR:-$root/build}

scripts/build.sh -j2 quorvel site_catalog_db >/dev/null
scripts/services.sh test start >/dev/null
eval "$(scripts/services.sh test env)"

work=$(mktemp -d)
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "${seed_pid:-}" ] && { exec 3>&-; wait "$seed_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# The seeded database lives while the seed program's input stays open.
mkfifo "$work/seed.in"
"$build/tests/site/site_catalog_db" 193 <"$work/seed.in" >"$work/seed.out" &
seed_pid=$!
exec 3>"$work/seed.in"
for _ in $(seq 300); do grep -q '^DATABASE_URL=' "$work/seed.out" 2>/dev/null && break; sleep 0.1; done
db_url=$(sed -n 's/^DATABASE_URL=//p' "$work/seed.out")
[ -n "$db_url" ] || { echo "no seeded database" >&2; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
(cd "$work" && env -i PATH="$PATH" APP_ENV=production APP_URL=https://bench.quorvel.example HOST=127.0.0.1 PORT="$port" LOG_LEVEL=error \
  DATABASE_URL="$db_url" REDIS_URL="$QV_TEST_REDIS_URL" REDIS_PROFILE="benchpublic$$" \
  ENCRYPTION_KEYS="v1:$(openssl rand -hex 32)" ENCRYPTION_ACTIVE_KEY=v1 SESSION_SECRET="$(openssl rand -hex 32)" \
  GATEWAY_JOBS=false SERVE_WORKERS="$workers" DB_MAX_CONNS=$((workers * 4)) \
  "$build/cmd/quorvel/quorvel" serve >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 300); do curl -fs "$base/api/system/health" >/dev/null 2>&1 && break; sleep 0.1; done

probe_scans() {
  psql -qtAX "$db_url" -c "SELECT seq_scan + coalesce(idx_scan, 0) FROM pg_stat_user_tables WHERE relname = 'system_configs'"
}

declare -A rps p99
round() {  # name path
  curl -fs "$base$2" >/dev/null
  local out
  out=$(wrk -t4 -c64 -d"${secs}s" --latency -H 'Accept-Encoding: gzip' "$base$2")
  rps[$1]=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99[$1]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out"; then echo "$1: $(grep 'Non-2xx' <<<"$out")" >&2; fi
}

# The landing round comes first: a backend reports its table scans only
# when idle for a while, so scans of an earlier round would still arrive.
sleep 11
before=$(probe_scans)
round landing /
sleep 11
after=$(probe_scans)
round health /api/system/health
round catalog /model/catalog
round panel "/model/catalog/panel?model=gpt-4o-mini"

page_bytes=$(curl -fs "$base/model/catalog" | wc -c)
sent_bytes=$(curl -fs -H 'Accept-Encoding: gzip' "$base/model/catalog" | wc -c)
models=$(curl -fs "$base/model/catalog" | grep -o '<tr data-row="1"' | wc -l)
allowed=$(( workers * (secs / 3 + 2) ))

printf '%-8s %12s %10s %8s %s\n' page req/s p99 ratio need
printf '%-8s %12s %10s %8s %s\n' health "${rps[health]}" "${p99[health]}" 1.00 reference
for k in landing catalog panel; do
  need=">= 1.0"; [ "$k" = catalog ] && need=">= 0.5"
  ratio=$(awk -v a="${rps[$k]}" -v b="${rps[health]}" 'BEGIN {printf "%.2f", a / b}')
  printf '%-8s %12s %10s %8s %s\n' "$k" "${rps[$k]}" "${p99[$k]}" "$ratio" "$need"
done
echo "catalog page: $models models, $page_bytes bytes, $sent_bytes bytes as sent to a client accepting gzip"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "probe counts during the / round: $((after - before)) (at most $allowed: one per 3 s period and worker over ${secs} s, $workers workers)"
