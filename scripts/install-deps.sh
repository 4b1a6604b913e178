#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local services need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libpq-dev libcurl4-openssl-dev libargon2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev zlib1g-dev libmimalloc-dev
  postgresql-15 postgresql-client-15 redis-server redis-tools
  curl ca-certificates
  chromium
  wrk valgrind
)

# Node (for the front-end build) may come from elsewhere with npm inside it;
# only ask Debian for it when no node is present.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

  # The distribution packages start their own default instances; the project runs
  # private ones on other ports, so stop the defaults where a service manager exists.
  if command -v systemctl >/dev/null 2>&1 && systemctl is-system-running >/dev/null 2>&1; then
    $SUDO systemctl disable --now redis-server >/dev/null 2>&1 || true
  fi
fi

# The npm packages of the front-end build and the browser tests, exactly as
# the lock file pins them.
bash "$(cd "$(dirname "$0")" && pwd)/frontend.sh" install
