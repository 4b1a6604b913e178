#!/usr/bin/env bash
# Builds Quorvel and starts it on this machine: installs what is missing,
# builds the two programs it starts (and the front end), starts private
# PostgreSQL and Redis servers, writes a local .env on the first run, and
# runs the server. The tests and benchmarks are built by scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh quorvel cron
bash scripts/services.sh run start
eval "$(bash scripts/services.sh run env)"

# A local .env with fresh secrets, made once and kept (stored secrets stay
# readable only as long as their key does). Variables already set win.
# Outside production it also gets a password for the development users and
# the address this start serves, so the first start can be signed in to.
# APP_ENV as the programs read it: trimmed, in any letter case.
production() { [ "$(printf %s "${APP_ENV:-development}" | tr -d '[:space:]' | tr '[:upper:]' '[:lower:]')" = production ]; }
if [ ! -f .env ]; then
  umask 077
  {
    echo "APP_ENV=${APP_ENV:-development}"
    echo "DATABASE_URL=$DATABASE_URL"
    echo "REDIS_URL=$REDIS_URL"
    echo "ENCRYPTION_KEYS=v1:$(openssl rand -hex 32)"
    echo "ENCRYPTION_ACTIVE_KEY=v1"
    echo "SESSION_SECRET=$(openssl rand -hex 32)"
    if ! production; then
      echo "APP_URL=${APP_URL:-http://localhost:${PORT:-3000}}"
      echo "SEED_DEV_PASSWORD=$(openssl rand -base64 18 | tr '+/' '-_')"
    fi
  } >.env
  echo "wrote .env with new local secrets"
fi
# What a variable is for this start: the environment first, then .env.
setting() {
  local v=${!1:-}
  [ -n "$v" ] || v=$(sed -n "s/^$1=//p" .env | tail -n 1)
  printf %s "${v:-$2}"
}

build=${QV_BUILD_DIR:-$root/build}
"$build/cmd/quorvel/quorvel" version
"$build/cmd/quorvel/quorvel" migrate
# A fresh database (no user yet) gets the default settings, and outside
# production the development users and the starter catalog. Later starts
# leave it alone so that edits made since survive a restart; `quorvel seed`
# run by hand puts the seeded values back.
users=$(psql "$DATABASE_URL" -tAqc "SELECT count(*) FROM users")
if [ "$users" = "0" ]; then
  "$build/cmd/quorvel/quorvel" seed
else
  echo "database already seeded ($users users); run 'quorvel seed' to restore the defaults"
fi

# The server and the job runner beside it; when either ends, or this script
# is stopped, both stop.
"$build/cmd/cron/cron" &
cron_pid=$!
"$build/cmd/quorvel/quorvel" serve &
serve_pid=$!
trap 'kill "$serve_pid" "$cron_pid" 2>/dev/null || true; wait "$serve_pid" "$cron_pid" 2>/dev/null || true' EXIT INT TERM

# Once the server answers, say where to go (never a secret's value).
port=$(setting PORT 3000)
for _ in $(seq 1 300); do
  kill -0 "$serve_pid" 2>/dev/null || break
  if curl -fsS -o /dev/null "http://127.0.0.1:$port/api/system/health" 2>/dev/null; then
    echo
    echo "Quorvel is running: open $(setting APP_URL "http://localhost:$port")"
    if ! APP_ENV=$(setting APP_ENV development) production && [ -n "$(setting SEED_DEV_PASSWORD)" ]; then
      echo "sign in as admin@quorvel.local with the development password: SEED_DEV_PASSWORD in $root/.env"
    fi
    break
  fi
  sleep 0.2
done
wait -n "$serve_pid" "$cron_pid"
