#!/usr/bin/env bash
# Runs the payment webhook benchmark (see load.mjs): builds quorvel, starts
# the private test PostgreSQL and Redis when they are not running (stopping
# them again at the end), installs the end-to-end test packages, then
# measures.
#
# QV_BUILD_DIR (build/ otherwise) names the build to measure, as for
# scripts/build.sh; QV_PG_PORT and QV_REDIS_PORT the private servers, as for
# scripts/services.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
if [ -n "${QV_BUILD_DIR:-}" ]; then QV_BUILD_DIR=$(realpath -m "$QV_BUILD_DIR"); export QV_BUILD_DIR; fi
source tests/e2e/prepare.sh
export QV_ARTIFACT_DIR=${QV_ARTIFACT_DIR:-${QV_BUILD_DIR:-$root/build}/artifacts/bench-payment}
node bench/payment/load.mjs "$@"
