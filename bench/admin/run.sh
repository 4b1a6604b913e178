#!/usr/bin/env bash
# The admin operations console on a year of data (gen.sql: 20k users, 1M
# usage rows and 200k request log rows over 90 days, 200k audit entries,
# 50k purchases), rolled up into the daily tables and with the roll-up's
# marker row left unanalysed as on a running install, this tree against a
# reference revision (main by default) in the same run: two databases with
# the same rows, one with the reference's schema and one with this tree's,
# and bench_admin timing each page's statements at one connection with
# each tree's own query texts; then this tree's pages over HTTP, one
# request at a time (`quorvel serve` on that database, signed in through
# the development bypass as one of its administrators).
#
# Targets: audit page 1, last page and a search <= 50 ms; overview <= 100
# ms; metrics 24 h <= 80 ms, 30 days <= 500 ms; the page of a user with
# 100k usage rows <= 50 ms; the user list with a search <= 20 ms; each
# live fragment <= 0.3 of its page; no sequential scan of usage_logs,
# transactions, rate_limit_violations or admin_audit_logs.
#
#   bench/admin/run.sh [reference revision] [rounds]
#
# QV_BENCH_DB names the pair of databases to keep between runs (<name>_ref
# and <name>): built when missing, reused otherwise (the reused rows age,
# so the 24-hour window empties after a day). Plans go to
# $QV_BENCH_OUT (default build/bench-admin).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
ref=${1:-main}
rounds=${2:-15}
build=${QV_BUILD_DIR:-$root/build}
out=${QV_BENCH_OUT:-$build/bench-admin}

scripts/build.sh -j2 qv_sqlgen_tool bench_admin quorvel >/dev/null
scripts/services.sh test start >/dev/null
eval "$(scripts/services.sh test env)"

work=$(mktemp -d)
name=${QV_BENCH_DB:-qv_bench_admin_$$}
admin_url=$QV_TEST_DATABASE_URL
url_of() { python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/" + sys.argv[2])))' "$admin_url" "$1"; }
ref_url=$(url_of "${name}_ref")
branch_url=$(url_of "$name")
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  if [ -z "${QV_BENCH_DB:-}" ]; then
    psql -qX "$admin_url" -c "DROP DATABASE IF EXISTS ${name}_ref WITH (FORCE)" \
      -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Each tree's query layer catalog, from its own query files.
catalog() {  # dir, then the files' tree: a revision or "." for this one
  mkdir -p "$1/src"
  if [ "$2" = . ]; then
    cp -r src/db/queries src/db/sqlc/records.def "$1/src/"
  else
    git archive "$2" src/db/queries src/db/sqlc/records.def | tar -x -C "$1"
    mv "$1/src/db/queries" "$1/src/db/sqlc/records.def" "$1/src/"
  fi
  "$build/src/db/sqlc/qv_sqlgen_tool" "$1/gen" "$1/src/records.def" "$1"/src/queries/*.sql
}
catalog "$work/ref" "$ref"
catalog "$work/branch" .

# The up sections of migration files, in order.
migrate() {  # url, files...
  local url=$1
  shift
  for f in "$@"; do
    awk '/^-- migrate:up/ {on = 1; next} /^-- migrate:down/ {on = 0} on' "$f" |
      psql -qX -v ON_ERROR_STOP=1 "$url" >/dev/null
  done
}
exists() { [ -n "$(psql -qtAX "$admin_url" -c "SELECT 1 FROM pg_database WHERE datname = '$1'")" ]; }
# Statistics for every table but the roll-up's one-row marker, which a
# running install leaves unanalysed for weeks (see gen.sql).
analyse() {  # url
  echo "SELECT format('VACUUM ANALYZE %I', tablename) FROM pg_tables
         WHERE schemaname = 'public' AND tablename <> 'usage_rollup' ORDER BY tablename \\gexec" |
    psql -qX -v ON_ERROR_STOP=1 "$1" >/dev/null
}

if ! exists "${name}_ref"; then
  mkdir -p "$work/ref/migrations"
  git archive "$ref" migrations | tar -x -C "$work/ref"
  psql -qX "$admin_url" -c "CREATE DATABASE ${name}_ref" >/dev/null
  migrate "$ref_url" "$work/ref"/migrations/*.sql
  echo "writing a year of data..." >&2
  psql -qX "$ref_url" -f bench/admin/gen.sql >/dev/null
  # The history was written after the migrations set the roll-up's marker:
  # sum it into the daily tables as a long-running install has them.
  if [ -n "$(psql -qtAX "$ref_url" -c "SELECT to_regclass('usage_rollup')")" ]; then
    psql -qX "$ref_url" -c "UPDATE usage_rollup SET rolled_through = DATE '1970-01-01'" >/dev/null
    "$build/bench/admin/bench_admin" --db "$ref_url" --queries "$work/ref/gen/catalog.cpp" --roll-up
    analyse "$ref_url"
  fi
fi
if ! exists "$name"; then
  psql -qX "$admin_url" -c "CREATE DATABASE $name TEMPLATE ${name}_ref" >/dev/null
  # This tree's migrations that the reference lacks.
  extra=()
  for f in migrations/*.sql; do
    git cat-file -e "$ref:$f" 2>/dev/null || extra+=("$f")
  done
  [ ${#extra[@]} -eq 0 ] || migrate "$branch_url" "${extra[@]}"
  analyse "$branch_url"
fi

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for u in "$ref_url" "$branch_url"; do
  psql -qtAX "$u" -c "SELECT current_database() || ': usage_rollup ' ||
    CASE WHEN reltuples < 0 THEN 'unanalysed' ELSE 'analysed (' || reltuples || ' rows)' END
    FROM pg_class WHERE oid = to_regclass('usage_rollup')"
done
# A reference that already reads the daily tables runs this tree's steps.
ref_variant=ref
grep -q -- '-- name: PlatformUsageSummary ' "$work/ref"/src/queries/*.sql && ref_variant=branch
echo "== reference ($ref)"
"$build/bench/admin/bench_admin" --db "$ref_url" --queries "$work/ref/gen/catalog.cpp" --variant "$ref_variant" \
  --rounds "$rounds" --explain "$work/plans" | tee "$work/ref.txt"
rm -rf "$out/ref" && mkdir -p "$out" && mv "$work/plans/$ref_variant" "$out/ref"
echo "== this tree"
"$build/bench/admin/bench_admin" --db "$branch_url" --queries "$work/branch/gen/catalog.cpp" --variant branch \
  --rounds "$rounds" --explain "$out" | tee "$work/branch.txt"
echo "== p50, this tree against the reference"
join <(awk '{print $1, $5}' "$work/ref.txt" | sort) <(awk '{print $1, $5}' "$work/branch.txt" | sort) |
  awk '{printf "%-20s %9.2f ms -> %8.2f ms  (%.3f)\n", $1, $2, $3, $3 / $2}'
echo "plans: $out/{ref,branch}/<page>.txt"

# The server starts only on a database whose migrations are all recorded
# as applied; the ones above went in through psql.
{
  echo "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY, name text NOT NULL,
          applied_at timestamptz NOT NULL DEFAULT now());"
  for f in migrations/*.sql; do
    b=$(basename "$f")
    echo "INSERT INTO schema_migrations (version, name) VALUES ($((10#${b%%_*})), '$b') ON CONFLICT DO NOTHING;"
  done
} | psql -qX -v ON_ERROR_STOP=1 "$branch_url" >/dev/null

# The pages of this tree over HTTP, one request at a time, signed in as an
# administrator of the data set through the development bypass.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
(cd "$work" && exec env -i PATH="$PATH" APP_URL=http://127.0.0.1 DATABASE_URL="$branch_url" \
  REDIS_URL="$QV_TEST_REDIS_URL" REDIS_PROFILE="benchadmin$$" ENCRYPTION_KEYS="v1:$(openssl rand -hex 32)" \
  ENCRYPTION_ACTIVE_KEY=v1 SESSION_SECRET="$(openssl rand -hex 32)" APP_ENV=development HOST=127.0.0.1 \
  PORT="$port" LOG_LEVEL=error DEV_AUTH_BYPASS=true DEV_AUTH_BYPASS_EMAIL=person2@example.test \
  GATEWAY_JOBS=false SERVE_WORKERS=1 DB_MAX_CONNS=4 "$build/cmd/quorvel/quorvel" serve >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 300); do curl -fs "$base/api/system/health" >/dev/null 2>&1 && break; sleep 0.1; done
if ! curl -fs "$base/api/system/health" >/dev/null 2>&1; then
  echo "the server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
cat >"$work/pct.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("%.2f %.2f %d\n", latency:percentile(50) / 1000, latency:percentile(95) / 1000, summary.requests))
end
LUA
ip=$(psql -qtAX "$branch_url" -c "SELECT split_part(ip_address, ':', 1) FROM admin_audit_logs
  ORDER BY created_at DESC, id LIMIT 1 OFFSET 1000")
last=$(psql -qtAX "$branch_url" -c "SELECT (count(*) + 24) / 25 FROM admin_audit_logs")
secs=${QV_BENCH_SECONDS:-10}
http_round() {  # name path [header]
  local args=(-t1 -c1 -d"${secs}s" -s "$work/pct.lua")
  [ -n "${3:-}" ] && args+=(-H "$3")
  curl -fs -o /dev/null ${3:+-H "$3"} "$base$2" || echo "$1: $2 fails" >&2
  printf '%-20s %s\n' "$1" "$(wrk --timeout 60s "${args[@]}" "$base$2" | tail -1)"
}
hx="HX-Request: true"
echo "== over HTTP (p50 ms, p95 ms, requests)"
{
  http_round overview /admin
  http_round overview-live /api/system/admin/summary "$hx"
  http_round metrics-24h "/admin/metrics?window=24h"
  http_round metrics-24h-live "/api/system/admin/metrics?window=24h" "$hx"
  http_round metrics-30d "/admin/metrics?window=30d"
  http_round metrics-30d-live "/api/system/admin/metrics?window=30d" "$hx"
  http_round monitor /admin/monitor
  http_round monitor-live /api/system/admin/live "$hx"
  http_round users-search "/admin/users?q=ayu"
  http_round user-100k /admin/users/u1
  http_round audit-first /admin/audit
  http_round audit-last "/admin/audit?page=$last"
  http_round audit-search-ip "/admin/audit?q=$ip"
  http_round audit-search-word "/admin/audit?q=pelanggan"
  http_round models /admin/models
  http_round orgs-search-10k "/admin/orgs?q=$(head -c 10000 /dev/zero | tr '\0' 'a')"
} | tee "$work/http.txt"
echo "== live parts against their page over HTTP (target <= 0.3)"
awk '{p50[$1] = $2} END {
  split("overview metrics-24h metrics-30d", pages, " ")
  for (i in pages) { n = pages[i]; printf "%-20s %.3f\n", n "-live", p50[n "-live"] / p50[n] }
}' "$work/http.txt"
