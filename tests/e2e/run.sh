#!/usr/bin/env bash
# Runs the end-to-end tests by hand:
#
#   tests/e2e/run.sh [fakes|harness|gateway|agents|all] [node --test options...]
#
# Builds quorvel, starts the private test PostgreSQL and Redis when they are
# not running (and stops them again at the end), installs the npm packages
# from the lock file and runs the chosen suites (all of them by default;
# "gateway" needs a quorvel serve that answers /v1 and /v1beta).
# QV_PG_PORT and QV_REDIS_PORT choose the servers as for scripts/services.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
suite=${1:-all}
if [ $# -gt 0 ]; then shift; fi

case "$suite" in
  fakes) files=(tests/e2e/fakes.test.mjs) ;;
  harness) files=(tests/e2e/harness.test.mjs) ;;
  gateway) files=(tests/e2e/gateway/*.test.mjs) ;;
  agents) bash tests/e2e/agents/install.sh; files=(tests/e2e/agents/agents.test.mjs) ;;
  all) files=(tests/e2e/fakes.test.mjs tests/e2e/harness.test.mjs tests/e2e/gateway/*.test.mjs) ;;
  *) echo "usage: $0 [fakes|harness|gateway|agents|all] [node --test options...]" >&2; exit 2 ;;
esac

source tests/e2e/prepare.sh
export QV_ARTIFACT_DIR=${QV_ARTIFACT_DIR:-${QV_BUILD_DIR:-$root/build}/artifacts/e2e}
node --test --test-reporter=spec "$@" "${files[@]}"
