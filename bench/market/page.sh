#!/usr/bin/env bash
# Latency of /admin/market page 1 with 20,000 catalog models, every one of
# them linked to an entry of a cached 20,000-entry price list (target: p50
# <= 50 ms), in one run: `quorvel serve` on a fresh database, a local price
# source serving the list, one fetch through the console, then wrk with one
# client against the page. Also the page's size, and the same page with a
# search that names one model.
#
#   bench/market/page.sh [seconds per round]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${1:-15}
build=${QV_BUILD_DIR:-$root/build}

scripts/build.sh -j2 quorvel >/dev/null
scripts/services.sh test start >/dev/null
eval "$(scripts/services.sh test env)"

work=$(mktemp -d)
db=qv_bench_market_$$
admin_url=$QV_TEST_DATABASE_URL
db_url=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/" + sys.argv[2])))' "$admin_url" "$db")
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "${source_pid:-}" ] && kill "$source_pid" 2>/dev/null && wait "$source_pid" 2>/dev/null || true
  psql -qX "$admin_url" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

psql -qX "$admin_url" -c "CREATE DATABASE $db" >/dev/null
common=(APP_URL=http://127.0.0.1 DATABASE_URL="$db_url" REDIS_URL="$QV_TEST_REDIS_URL" REDIS_PROFILE="benchmarket$$"
        ENCRYPTION_KEYS="v1:$(openssl rand -hex 32)" ENCRYPTION_ACTIVE_KEY=v1 SESSION_SECRET="$(openssl rand -hex 32)")
(cd "$work" && env -i PATH="$PATH" "${common[@]}" "$build/cmd/quorvel/quorvel" migrate >/dev/null)
psql -qX -v ON_ERROR_STOP=1 "$db_url" >/dev/null <<'SQL'
INSERT INTO users (id, email, role) VALUES ('admin', 'admin@example.test', 'ADMIN');
INSERT INTO models (id, slug, display_name, vendor, rate_in, rate_out)
  SELECT 'm' || lpad(i::text, 5, '0'), 'bench-model-' || lpad(i::text, 5, '0'), 'Bench Model ' || i, 'Bench', 1000, 2000
    FROM generate_series(0, 19999) i;
VACUUM ANALYZE;
SQL

# The price list: one entry per model, its id the model's slug under the
# vendor, with a description as real lists carry.
mkdir -p "$work/source/api/v1"
python3 - "$work/source/api/v1/models" <<'PY'
import json, sys
entries = [{"id": "bench/bench-model-%05d" % i, "name": "Bench Model %d" % i, "description": "d" * 200,
            "context_length": 128000, "pricing": {"prompt": "0.000001", "completion": "0.000002"}}
           for i in range(20000)]
json.dump({"data": entries}, open(sys.argv[1], "w"))
PY
source_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work/source" && exec python3 -m http.server "$source_port" --bind 127.0.0.1 >/dev/null 2>&1) &
source_pid=$!

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
(cd "$work" && exec env -i PATH="$PATH" "${common[@]}" APP_ENV=development HOST=127.0.0.1 PORT="$port" LOG_LEVEL=error \
  DEV_AUTH_BYPASS=true DEV_AUTH_BYPASS_EMAIL=admin@example.test GATEWAY_JOBS=false SERVE_WORKERS=1 DB_MAX_CONNS=4 \
  "$build/cmd/quorvel/quorvel" serve >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 300); do curl -fs "$base/api/system/health" >/dev/null 2>&1 && break; sleep 0.1; done
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$source_port/api/v1/models" -o /dev/null && break; sleep 0.1; done

fetched=$(curl -s -o /dev/null -w '%{redirect_url}' --data-urlencode "source=http://127.0.0.1:$source_port" \
  --data-urlencode "markup=0" "$base/admin/market/fetch")
case "$fetched" in *notice=market-fetched*) ;; *) echo "fetch failed: $fetched" >&2; cat "$work/server.log" >&2; exit 1 ;; esac
linked=$(psql -qtAX "$db_url" -c "SELECT count(*) FROM model_market_links WHERE market_id IS NOT NULL")

cat >"$work/pct.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("%.2f %.2f %d\n", latency:percentile(50) / 1000, latency:percentile(95) / 1000, summary.requests))
end
LUA
round() {  # path
  wrk --timeout 60s -t1 -c1 -d"${secs}s" -s "$work/pct.lua" "$base$1" | tail -1
}

size=$(curl -fs "$base/admin/market" | wc -c)
read -r p50 p95 n < <(round /admin/market)
read -r sp50 sp95 sn < <(round "/admin/market?q=bench-model-01234")
echo "load: $(uptime | sed 's/.*load average: //')"
echo "models 20000, linked $linked, page size $size bytes"
echo "/admin/market            p50 ${p50} ms  p95 ${p95} ms  ($n requests; target p50 <= 50 ms)"
echo "/admin/market?q=<one>    p50 ${sp50} ms  p95 ${sp95} ms  ($sn requests)"
