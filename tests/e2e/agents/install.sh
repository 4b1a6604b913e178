#!/usr/bin/env bash
# Installs the coding agents of the agents suite exactly as package-lock.json
# pins them (again only when the lock file changed). Install scripts are not
# run: the suite starts the platform binary an agent ships in its optional
# platform package itself, where the script would only have copied it.
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.qv-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  # `npm ci` refuses this lock file: some agents name optional platform
  # packages that were never published, which npm then misses in the lock.
  # Installing from the lock without saving keeps every version it pins.
  npm install --ignore-scripts --no-save --no-audit --no-fund --loglevel=error
  echo "$want" > "$stamp"
fi
