#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QV_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
export CCACHE_DIR=${CCACHE_DIR:-$root/.data/ccache}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The front end first: the embedded static files include its outputs.
bash "$root/scripts/frontend.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${QV_BUILD_TYPE:-Release} \
    -DQV_UNITY_BUILD=$([ "${QV_UNITY:-1}" = 0 ] && echo OFF || echo ON) >/dev/null
fi
# Extra arguments go to ninja: -jN and target names (test_redis, bench_wire).
cmake --build "$build" -- "$@"
