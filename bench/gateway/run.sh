#!/usr/bin/env bash
# Runs the gateway load benchmark (see load.mjs): builds quorvel, starts the
# private test PostgreSQL and Redis when they are not running (stopping them
# again at the end), installs the end-to-end test packages, then measures.
#
#   bench/gateway/run.sh                 the gateway beside the upstream
#   bench/gateway/run.sh --direct-only   the upstream alone
#   bench/gateway/run.sh --cluster       the gateway on the test Redis Cluster
#   bench/gateway/run.sh --callgrind-only   instructions per call alone
#
# QV_BUILD_DIR (build/ otherwise) names the build to measure, as for
# scripts/build.sh; QV_PG_PORT and QV_REDIS_PORT the private servers, as for
# scripts/services.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
# The build folder may be given relative to the checkout; the harness starts
# the server from elsewhere, so it is made absolute here.
if [ -n "${QV_BUILD_DIR:-}" ]; then QV_BUILD_DIR=$(realpath -m "$QV_BUILD_DIR"); export QV_BUILD_DIR; fi
args=()
for a in "$@"; do
  # The cluster run starts the test cluster with the other servers and
  # points the harness at it.
  if [ "$a" = --cluster ]; then export QV_E2E_REDIS_CLUSTER=1; else args+=("$a"); fi
done
source tests/e2e/prepare.sh
export QV_ARTIFACT_DIR=${QV_ARTIFACT_DIR:-${QV_BUILD_DIR:-$root/build}/artifacts/bench-gateway}
# 2,000 streams hold about 8,000 sockets across the client, the server and
# the upstream.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
node bench/gateway/load.mjs ${args[@]+"${args[@]}"}
