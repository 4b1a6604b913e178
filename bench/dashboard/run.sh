#!/usr/bin/env bash
# Latency of the dashboard against the same SQL run bare, in one run:
# `quorvel serve` on a database of 5M usage rows (1M in the measured
# workspace, over 60 days), then, one request at a time, wrk against
# /dashboard, its live part and /dashboard/usage, and pgbench running the
# usage queries each of them makes with the same values. Also the render
# time of each page alone (bench_dashboard) and /dashboard/quickstart with
# 500 servable models against 22.
#
# Targets: handler p50/p95 <= 1.2 x SQL + 2 ms; fragment <= page; render
# <= 5 % of the handler; quickstart(500) <= 3 x quickstart(22).
#
#   bench/dashboard/run.sh [seconds per round]
#
# QV_BENCH_DB names a database to keep between runs: seeded when it does
# not exist yet, reused and left in place otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${1:-15}
build=${QV_BUILD_DIR:-$root/build}

scripts/build.sh -j2 quorvel bench_dashboard >/dev/null
scripts/services.sh test start >/dev/null
eval "$(scripts/services.sh test env)"

work=$(mktemp -d)
db=${QV_BENCH_DB:-qv_bench_dash_$$}
admin_url=$QV_TEST_DATABASE_URL
db_url=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/" + sys.argv[2])))' "$admin_url" "$db")
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "${QV_BENCH_DB:-}" ] || psql -qX "$admin_url" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fresh=1
if [ -n "$(psql -qtAX "$admin_url" -c "SELECT 1 FROM pg_database WHERE datname = '$db'")" ]; then fresh=0; fi
[ "$fresh" = 1 ] && psql -qX "$admin_url" -c "CREATE DATABASE $db" >/dev/null
common=(APP_URL=http://127.0.0.1 DATABASE_URL="$db_url" REDIS_URL="$QV_TEST_REDIS_URL" REDIS_PROFILE="benchdash$$"
        ENCRYPTION_KEYS="v1:$(openssl rand -hex 32)" ENCRYPTION_ACTIVE_KEY=v1 SESSION_SECRET="$(openssl rand -hex 32)")
(cd "$work" && env -i PATH="$PATH" "${common[@]}" "$build/cmd/quorvel/quorvel" migrate >/dev/null)

seed() {
echo "seeding 5M usage rows..." >&2
psql -qX -v ON_ERROR_STOP=1 "$db_url" >/dev/null <<'SQL'
INSERT INTO users (id, email, role) SELECT 'u' || o, 'bench' || o || '@example.test', 'USER' FROM generate_series(1, 5) o;
INSERT INTO organizations (id, name, slug, type, owner_id)
  SELECT 'o' || o, 'Bench ' || o, 'bench-' || o, 'PERSONAL', 'u' || o FROM generate_series(1, 5) o;
INSERT INTO organization_members (id, organization_id, user_id, role)
  SELECT 'om' || o, 'o' || o, 'u' || o, 'OWNER' FROM generate_series(1, 5) o;
INSERT INTO ai_accounts (id, name, base_url, api_key, status, wire_format)
  VALUES ('acc', 'bench account', 'http://127.0.0.1:9', 'enc:v1:00:00:00', 'ACTIVE', 'openai');
INSERT INTO models (id, slug, display_name, vendor)
  SELECT 'm' || lpad(i::text, 3, '0'), 'bench-model-' || lpad(i::text, 3, '0'), 'Bench Model ' || i, 'Bench'
    FROM generate_series(0, 499) i;
INSERT INTO model_details (id, model_id, icon, capabilities)
  SELECT 'md' || lpad(i::text, 3, '0'), 'm' || lpad(i::text, 3, '0'), 'lucide:bot', '{TEXT,TOOL}'
    FROM generate_series(0, 499) i;
INSERT INTO ai_account_models (id, ai_account_id, model_id, remote_model_id, active)
  SELECT 'r' || lpad(i::text, 3, '0'), 'acc', 'm' || lpad(i::text, 3, '0'), 'remote-' || i, true
    FROM generate_series(0, 499) i;
INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix)
  SELECT 'k' || i, 'u1', 'o1', 'key ' || i, md5(i::text), 'sk-qv-' || lpad(i::text, 8, '0') FROM generate_series(1, 7) i;
INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, ai_account_id, streamed, outcome,
                        usage_source, commit_trigger, tokens_in, tokens_out, cache_read_tokens, credits_charged,
                        duration_ms, created_at)
  SELECT 'ul' || o || '-' || g, 'rq' || o || '-' || g, 'u' || o, 'o' || o, 'm' || lpad((g % 20)::text, 3, '0'), 'acc',
         g % 3 = 0, CASE WHEN g % 50 = 0 THEN 'ERROR' ELSE 'SUCCESS' END::usage_outcome, 'PROVIDER', 'ON_FINISH',
         100 + g % 900, 50 + g % 300, g % 64, (g % 1000) / 10.0, 200 + g % 2000,
         now() - (g::bigint * 5184 / 1000) * interval '1 second'
    FROM generate_series(1, 5) o, generate_series(1, 1000000) g;
VACUUM ANALYZE;
SQL
}
if [ "$fresh" = 1 ]; then seed; else psql -qX "$db_url" -c "UPDATE ai_account_models SET active = true" >/dev/null; fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
(cd "$work" && exec env -i PATH="$PATH" "${common[@]}" APP_ENV=development HOST=127.0.0.1 PORT="$port" LOG_LEVEL=error \
  DEV_AUTH_BYPASS=true DEV_AUTH_BYPASS_EMAIL=bench1@example.test GATEWAY_JOBS=false SERVE_WORKERS=1 DB_MAX_CONNS=4 \
  "$build/cmd/quorvel/quorvel" serve >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 300); do curl -fs "$base/api/system/health" >/dev/null 2>&1 && break; sleep 0.1; done

cat >"$work/pct.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("%.2f %.2f %d\n", latency:percentile(50) / 1000, latency:percentile(95) / 1000, summary.requests))
end
LUA

# p50 p95 (ms) of one client asking for the path again and again.
http_round() {  # path [header]
  local args=(-t1 -c1 -d"${secs}s" -s "$work/pct.lua")
  [ -n "${2:-}" ] && args+=(-H "$2")
  curl -fs ${2:+-H "$2"} "$base$1" >/dev/null
  wrk --timeout 60s "${args[@]}" "$base$1" | tail -1
}

# p50 p95 (ms) of one pgbench client running the script as one transaction.
sql_round() {  # script
  (cd "$work" && rm -f pgbench_log.* &&
    pgbench -n -c1 -j1 -T"$secs" -l -f "$1" "$db_url" >/dev/null 2>&1 &&
    cat pgbench_log.* | awk '{print $3 / 1000}' | sort -n |
      awk '{a[NR] = $1} END {printf "%.2f %.2f %d\n", a[int(NR * 0.5) + 1], a[int(NR * 0.95) + 1], NR}')
}

# The usage reads of each page, with the values the handlers give them.
since="now() - interval '30 days'"
summary="SELECT count(*), COALESCE(sum(tokens_in), 0), COALESCE(sum(tokens_out), 0), COALESCE(sum(cache_read_tokens), 0),
  COALESCE(sum(cache_write_tokens), 0), COALESCE(sum(images), 0), COALESCE(sum(credits_charged), 0),
  COALESCE(sum(failover_attempts), 0), count(*) FILTER (WHERE outcome <> 'SUCCESS'), count(*) FILTER (WHERE streamed),
  COALESCE(avg(duration_ms), 0) FROM usage_logs WHERE created_at >= $since AND ('o1'::text IS NULL OR organization_id = 'o1'::text);"
by_model() {
  echo "SELECT m.id, m.slug, m.display_name, d.icon, count(*), COALESCE(sum(l.tokens_in), 0), COALESCE(sum(l.tokens_out), 0),
  COALESCE(sum(l.credits_charged), 0) AS credits_charged, count(*) FILTER (WHERE l.outcome <> 'SUCCESS')
  FROM usage_logs l JOIN models m ON m.id = l.model_id LEFT JOIN model_details d ON d.model_id = m.id
  WHERE l.created_at >= $since AND ('o1'::text IS NULL OR l.organization_id = 'o1'::text)
  GROUP BY m.id, d.icon ORDER BY credits_charged DESC LIMIT $1;"
}
history() {
  echo "SELECT l.*, m.slug, m.display_name, d.icon, a.name FROM (SELECT id, created_at FROM usage_logs
  WHERE organization_id = 'o1' ORDER BY created_at DESC LIMIT $1 OFFSET 0) page JOIN usage_logs l ON l.id = page.id
  JOIN models m ON m.id = l.model_id LEFT JOIN model_details d ON d.model_id = m.id
  LEFT JOIN ai_accounts a ON a.id = l.ai_account_id ORDER BY page.created_at DESC;"
}
{
  echo "$summary"
  echo "SELECT count(*) FROM api_keys WHERE organization_id = 'o1' AND revoked_at IS NULL;"
  by_model 5
  history 8
} >"$work/overview.sql"
{
  echo "$summary"
  echo "SELECT date_trunc('day', created_at, 'UTC') AS day, count(*), COALESCE(sum(credits_charged), 0),
  COALESCE(sum(tokens_in::bigint + tokens_out::bigint), 0)::bigint FROM usage_logs
  WHERE created_at >= $since AND ('o1'::text IS NULL OR organization_id = 'o1'::text) GROUP BY 1 ORDER BY day DESC LIMIT 14;"
  by_model 10
  echo "SELECT count(*) FROM usage_logs WHERE organization_id = 'o1';"
  history 25
} >"$work/usage.sql"

read -r sql_o50 sql_o95 sql_on < <(sql_round overview.sql)
read -r page50 page95 pagen < <(http_round /dashboard)
read -r frag50 frag95 fragn < <(http_round /api/system/dashboard/summary "HX-Request: true")
read -r sql_u50 sql_u95 sql_un < <(sql_round usage.sql)
read -r use50 use95 usen < <(http_round /dashboard/usage)
read -r qs500_50 qs500_95 qs500n < <(http_round /dashboard/quickstart)
psql -qX "$db_url" -c "UPDATE ai_account_models SET active = false WHERE model_id >= 'm022'" >/dev/null
read -r qs22_50 qs22_95 qs22n < <(http_round /dashboard/quickstart)
render=$("$build/bench/dashboard/bench_dashboard")
r_over=$(awk '/^overview/ {print $2 / 1000}' <<<"$render")
r_frag=$(awk '/^fragment/ {print $2 / 1000}' <<<"$render")
r_use=$(awk '/^usage/ {print $2 / 1000}' <<<"$render")

verdict() { awk -v a="$1" -v b="$2" 'BEGIN {print (a <= b) ? "met" : "NOT met"}'; }
bound() { awk -v s="$1" 'BEGIN {printf "%.2f", 1.2 * s + 2}'; }
printf '%-22s %9s %9s %7s  %s\n' what p50_ms p95_ms n target
printf '%-22s %9s %9s %7s  %s\n' "sql overview" "$sql_o50" "$sql_o95" "$sql_on" reference
printf '%-22s %9s %9s %7s  p50 <= %s (%s), p95 <= %s (%s)\n' "/dashboard" "$page50" "$page95" "$pagen" \
  "$(bound "$sql_o50")" "$(verdict "$page50" "$(bound "$sql_o50")")" "$(bound "$sql_o95")" "$(verdict "$page95" "$(bound "$sql_o95")")"
printf '%-22s %9s %9s %7s  p50 <= %s (%s), <= page p50 %s (%s)\n' "summary fragment" "$frag50" "$frag95" "$fragn" \
  "$(bound "$sql_o50")" "$(verdict "$frag50" "$(bound "$sql_o50")")" "$page50" "$(verdict "$frag50" "$page50")"
printf '%-22s %9s %9s %7s  reference\n' "sql usage" "$sql_u50" "$sql_u95" "$sql_un"
printf '%-22s %9s %9s %7s  p50 <= %s (%s), p95 <= %s (%s)\n' "/dashboard/usage" "$use50" "$use95" "$usen" \
  "$(bound "$sql_u50")" "$(verdict "$use50" "$(bound "$sql_u50")")" "$(bound "$sql_u95")" "$(verdict "$use95" "$(bound "$sql_u95")")"
printf '%-22s %9s %9s %7s  reference\n' "quickstart 22 models" "$qs22_50" "$qs22_95" "$qs22n"
printf '%-22s %9s %9s %7s  p50 <= 3 x 22 = %s (%s)\n' "quickstart 500 models" "$qs500_50" "$qs500_95" "$qs500n" \
  "$(awk -v a="$qs22_50" 'BEGIN {printf "%.2f", 3 * a}')" "$(verdict "$qs500_50" "$(awk -v a="$qs22_50" 'BEGIN {print 3 * a}')")"
for k in overview:$r_over:$page50 fragment:$r_frag:$frag50 usage:$r_use:$use50; do
  IFS=: read -r name r h <<<"$k"
  printf 'render %-9s %8.3f ms = %5.1f %% of the handler p50 (<= 5 %%: %s)\n' "$name" "$r" \
    "$(awk -v r="$r" -v h="$h" 'BEGIN {print 100 * r / h}')" "$(verdict "$(awk -v r="$r" -v h="$h" 'BEGIN {print 100 * r / h}')" 5)"
done
