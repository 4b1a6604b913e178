#!/usr/bin/env bash
# Installs the npm packages of the end-to-end tests exactly as their
# package-lock.json pins them (again only when the lock file changed).
# Package install scripts are not run: none of these packages needs one.
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.qv-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  echo "$want" > "$stamp"
fi
