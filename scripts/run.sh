#!/usr/bin/env bash
# Builds Quorvel and starts it on this machine: installs what is missing,
# starts private PostgreSQL and Redis servers, writes a local .env on the
# first run, and runs the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/services.sh run start
eval "$(bash scripts/services.sh run env)"

# A local .env with fresh secrets, made once and kept (stored secrets stay
# readable only as long as their key does). Variables already set win.
if [ ! -f .env ]; then
  umask 077
  {
    echo "APP_ENV=development"
    echo "DATABASE_URL=$DATABASE_URL"
    echo "REDIS_URL=$REDIS_URL"
    echo "ENCRYPTION_KEYS=v1:$(openssl rand -hex 32)"
    echo "ENCRYPTION_ACTIVE_KEY=v1"
    echo "SESSION_SECRET=$(openssl rand -hex 32)"
  } >.env
  echo "wrote .env with new local secrets"
fi

build=${QV_BUILD_DIR:-$root/build}
"$build/cmd/quorvel/quorvel" version
"$build/cmd/quorvel/quorvel" migrate
# Default settings, and outside production the development users and the
# starter catalog. Every step is an upsert or a look-up, so each start puts
# the seeded rows back to their built-in values and adds none.
"$build/cmd/quorvel/quorvel" seed

# The server and the job runner beside it; when either ends, or this script
# is stopped, both stop.
"$build/cmd/cron/cron" &
cron_pid=$!
"$build/cmd/quorvel/quorvel" serve &
serve_pid=$!
trap 'kill "$serve_pid" "$cron_pid" 2>/dev/null || true; wait "$serve_pid" "$cron_pid" 2>/dev/null || true' EXIT INT TERM
wait -n "$serve_pid" "$cron_pid"
