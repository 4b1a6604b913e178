#!/usr/bin/env bash
# Builds Quorvel and starts it on this machine: installs what is missing,
# starts private PostgreSQL and Redis servers, and runs the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/services.sh run start
eval "$(bash scripts/services.sh run env)"

build=${QV_BUILD_DIR:-$root/build}
"$build/cmd/quorvel/quorvel" version
