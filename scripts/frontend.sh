#!/usr/bin/env bash
# Builds the front end: installs the npm packages exactly as package-lock.json
# pins them (again only when the lock file changed), then writes
# static/app.js and static/app.css, which the C++ build embeds.
#
#   scripts/frontend.sh          install when needed, then build
#   scripts/frontend.sh install  install when needed only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

stamp=node_modules/.qv-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  # Package install scripts are not run: the bundler and the style compiler
  # ship their native binaries as ordinary packages.
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  echo "$want" > "$stamp"
fi

if [ "${1:-}" != "install" ]; then
  node web/build.mjs
fi
