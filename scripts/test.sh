#!/usr/bin/env bash
# Builds Quorvel and runs every test against private PostgreSQL and Redis
# servers that it starts and stops itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh

bash scripts/services.sh test start
trap 'bash scripts/services.sh test stop' EXIT
eval "$(bash scripts/services.sh test env)"

build=${QV_BUILD_DIR:-$root/build}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
