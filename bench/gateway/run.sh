#!/usr/bin/env bash
# Runs the gateway load benchmark (see load.mjs): builds quorvel, starts the
# private test PostgreSQL and Redis when they are not running (stopping them
# again at the end), installs the end-to-end test packages, then measures.
#
#   bench/gateway/run.sh                 the gateway beside the upstream
#   bench/gateway/run.sh --direct-only   the upstream alone
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source tests/e2e/prepare.sh
export QV_ARTIFACT_DIR=${QV_ARTIFACT_DIR:-${QV_BUILD_DIR:-$root/build}/artifacts/bench-gateway}
# 2,000 streams hold about 8,000 sockets across the client, the server and
# the upstream.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
node bench/gateway/load.mjs "$@"
