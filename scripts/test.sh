#!/usr/bin/env bash
# Builds Quorvel and runs every test against private PostgreSQL and Redis
# servers, and a three-primary Redis Cluster, that it starts and stops
# itself.
#
#   scripts/test.sh [ctest arguments]
#   scripts/test.sh --sanitize=address|thread [ctest arguments]
#
# With --sanitize, the concurrency code (the core, PostgreSQL, Redis and
# Redis Cluster, outbound HTTP, HTTP kit, server, API-key cache, admission, account pool,
# live counter, own provider-key, ledger, payment and market-price test
# programs) is built with AddressSanitizer or ThreadSanitizer into its own
# folder (build-address, build-thread, or $QV_BUILD_DIR) and only those
# programs run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

sanitize=""
args=()
for a in "$@"; do
  case "$a" in
    --sanitize=*) sanitize=${a#--sanitize=} ;;
    *) args+=("$a") ;;
  esac
done

bash scripts/install-deps.sh

if [ -z "$sanitize" ]; then
  build=${QV_BUILD_DIR:-$root/build}
  bash scripts/build.sh
  tests=()
else
  case "$sanitize" in
    address) flags="-fsanitize=address -fno-omit-frame-pointer" ;;
    # ThreadSanitizer does not model a fence after a relaxed atomic, which
    # Asio's reference counts and fenced blocks use; with these, Asio falls
    # back to operations it does model, so its reports are about us.
    thread) flags="-fsanitize=thread -DBOOST_ASIO_DISABLE_STD_ATOMIC -DBOOST_ASIO_DISABLE_FENCED_BLOCK" ;;
    *) echo "usage: $0 [--sanitize=address|thread] [ctest arguments]" >&2; exit 2 ;;
  esac
  build=${QV_BUILD_DIR:-$root/build-$sanitize}
  export CCACHE_DIR=${CCACHE_DIR:-$root/.data/ccache}
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=OFF \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitize" >/dev/null
  fi
  cmake --build "$build" -- test_core test_postgres test_redis test_redis_cluster test_httpx test_httpapi test_server \
    test_apikey test_admission test_pool test_monitor test_byok test_billing test_payment test_market
  tests=(-R '^(core|postgres|redis|redis_cluster|httpx|httpapi|server|apikey|admission|pool|monitor|byok|billing|payment|market)$')
  # Any report fails the program that made it.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
fi

export QV_REDIS_CLUSTER=1
bash scripts/services.sh test start
trap 'bash scripts/services.sh test stop' EXIT
eval "$(bash scripts/services.sh test env)"

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${tests[@]}" "${args[@]}"
