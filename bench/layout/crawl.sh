#!/usr/bin/env bash
# Fetches every page of a seeded site as a visitor, a user and an
# administrator and writes each answer to a folder, so that two builds can
# be compared byte for byte on the same database:
#
#   bench/layout/crawl.sh <quorvel binary> <output folder> [database name]
#
# The database (default qv_crawl) is made, migrated and seeded on the
# first run and reused afterwards, so a second crawl with another binary
# sees the same rows. Parts that change from one request to the next (the
# request id, CSRF-free timings such as "x detik lalu") are left as they
# are: compare with diff and read what differs.
set -euo pipefail
bin=$(realpath "$1")
out=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
db=${3:-qv_crawl}
mkdir -p "$out"

bash scripts/services.sh test start >/dev/null
eval "$(bash scripts/services.sh test env)"
admin_url=$QV_TEST_DATABASE_URL
db_url=${admin_url%/postgres*}/$db?sslmode=disable
created=0
if ! psql "$admin_url" -tAc "SELECT 1 FROM pg_database WHERE datname='$db'" | grep -q 1; then
  psql "$admin_url" -qc "CREATE DATABASE $db"
  created=1
fi

# A fixed port: pages show the address they are served on.
port=${CRAWL_PORT:-38111}
export APP_ENV=development DATABASE_URL=$db_url REDIS_URL=$QV_TEST_REDIS_URL \
  REDIS_NAMESPACE=crawl-$db PORT=$port HOST=127.0.0.1 SERVE_WORKERS=1 GATEWAY_JOBS=false \
  ENCRYPTION_KEYS=v1:$(printf 'c%.0s' $(seq 1 64)) ENCRYPTION_ACTIVE_KEY=v1 \
  SESSION_SECRET=$(printf 's%.0s' $(seq 1 64)) SEED_DEV_PASSWORD=crawl-password-123 \
  APP_URL=http://127.0.0.1:$port TZ=UTC LOG_LEVEL=error
"$bin" migrate >/dev/null
if [ "$created" = 1 ]; then "$bin" seed >/dev/null; fi
"$bin" serve >"$out/.serve.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$port/api/system/health" >/dev/null && break; sleep 0.1; done

q() { psql "$db_url" -tAc "$1" | head -1; }
model=$(q "SELECT id FROM models ORDER BY slug LIMIT 1")
account=$(q "SELECT id FROM ai_accounts ORDER BY name LIMIT 1")
mapping=$(q "SELECT id FROM ai_account_models ORDER BY id LIMIT 1")
user=$(q "SELECT id FROM users WHERE email='user@quorvel.local'")
org=$(q "SELECT id FROM organizations ORDER BY name LIMIT 1")
slug=$(q "SELECT slug FROM models ORDER BY slug LIMIT 1")

public=(/ /model/catalog "/model/catalog/panel?model=$slug" /auth/sign-in /auth/sign-up /auth/forgot-password
  /auth/reset-password /no-such-page)
user_pages=(/dashboard /dashboard/usage /dashboard/quickstart /dashboard/keys /dashboard/byok /dashboard/orgs
  /dashboard/credit /dashboard/transactions /api/system/dashboard/summary /api/system/dashboard/usage
  /api/system/dashboard/credit)
admin_pages=(/admin /admin/metrics /admin/monitor /admin/audit /admin/byok /admin/config /admin/orgs
  "/admin/orgs?id=$org" /admin/users "/admin/users/$user" /admin/models /admin/models/new "/admin/models/$model"
  /admin/accounts /admin/accounts/new "/admin/accounts/$account" /admin/mappings /admin/mappings/new
  "/admin/mappings/$mapping" /admin/market /admin/packages /admin/transactions /admin/review /admin/webhooks
  /admin/gateways /admin/api/capabilities /admin/api/icons /admin/api/wire-format-icons
  /api/system/admin/summary /api/system/admin/metrics /api/system/admin/live "/admin/users?q=user")

signin() {
  local jar=$1 email=$2
  curl -s -c "$jar" -b "$jar" -o /dev/null "http://127.0.0.1:$port/auth/sign-in"
  curl -s -c "$jar" -b "$jar" -o /dev/null --data-urlencode "email=$email" \
    --data-urlencode "password=crawl-password-123" "http://127.0.0.1:$port/auth/sign-in"
}
fetch() {
  local who=$1 jar=$2 path=$3
  local name
  name=$(printf '%s' "$who$path" | tr '/?=&' '____')
  local hx=()
  # The live fragments answer htmx requests only.
  case "$path" in /api/system/*) hx=(-H 'HX-Request: true') ;; esac
  curl -s -b "$jar" "${hx[@]}" -H 'Accept-Encoding: identity' -D "$out/$name.head" -o "$out/$name.body" \
    "http://127.0.0.1:$port$path"
  # Headers that differ per request by design.
  sed -i -E '/^(X-Request-Id|Date|Set-Cookie):/Id' "$out/$name.head"
}
anon=$(mktemp); userjar=$(mktemp); adminjar=$(mktemp)
signin "$userjar" user@quorvel.local
signin "$adminjar" admin@quorvel.local
# Signing in stamps the users' activity; a fixed time in the future keeps
# the pages that show it the same from one crawl to the next (the stamp is
# only renewed when it is a minute old).
psql "$db_url" -qc "UPDATE users SET last_activity_at = '2030-01-01T00:00:00Z', updated_at = '2026-01-01T00:00:00Z'"
for p in "${public[@]}"; do fetch anon "$anon" "$p"; done
for p in "${user_pages[@]}"; do fetch user "$userjar" "$p"; done
for p in "${admin_pages[@]}"; do fetch admin "$adminjar" "$p"; done
rm -f "$anon" "$userjar" "$adminjar"
echo "crawled $(ls "$out"/*.body | wc -l) pages into $out"
