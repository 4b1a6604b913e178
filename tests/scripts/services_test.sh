#!/usr/bin/env bash
# The run profile's servers hold the ledger, payments and usage. PostgreSQL
# must write durably (fsync, full_page_writes and synchronous_commit not
# turned off); Redis, which holds credit holds and kept commits until the
# database has them, must log every write to an append-only file synced
# each second, never evict a key, and keep what it holds across a stop.
# Only the test profile may trade that for speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
redis_pid=
cleanup() {
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The last value an option takes in an option list ("" when never set).
setting() { { grep -oE -- "-c $1=[^ ]+" <<<"$2" || true; } | tail -n1 | cut -d= -f2; }

opts=$(QV_DATA_DIR=$tmp bash "$root/scripts/services.sh" run pg-options)
fail=0
for want in fsync=on full_page_writes=on synchronous_commit=; do
  name=${want%%=*}
  value=$(setting "$name" "$opts")
  case "$want:$value" in
    fsync=on:on | full_page_writes=on:on | synchronous_commit=: | synchronous_commit=:on) ;;
    *) echo "run profile: $name is '${value:-unset}' in: $opts"; fail=1 ;;
  esac
done

# Redis as the run profile starts it, asked what it runs with; then stopped
# the way the script stops it and started again, with its keys.
mapfile -t redis_opts < <(QV_DATA_DIR=$tmp bash "$root/scripts/services.sh" run redis-options)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_redis() {
  redis-server --port "$port" --bind 127.0.0.1 --dir "$tmp" "${redis_opts[@]}" >"$tmp/redis.log" 2>&1 &
  redis_pid=$!
  for _ in $(seq 1 100); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "run profile: redis did not start with: ${redis_opts[*]}"; cat "$tmp/redis.log"; exit 1
}
start_redis
for want in appendonly=yes appendfsync=everysec maxmemory-policy=noeviction; do
  name=${want%%=*}
  value=$(redis-cli -p "$port" config get "$name" | sed -n 2p)
  if [ "$name=$value" != "$want" ]; then echo "run profile: redis $name is '$value', wants ${want#*=}"; fail=1; fi
done
redis-cli -p "$port" set billing:kept:probe held >/dev/null
QV_DATA_DIR=$tmp QV_REDIS_PORT=$port QV_PG_PORT=1 bash "$root/scripts/services.sh" run stop
wait "$redis_pid" 2>/dev/null || true
redis_pid=
start_redis
if [ "$(redis-cli -p "$port" get billing:kept:probe)" != held ]; then
  echo "run profile: redis lost its keys across a stop"; fail=1
fi
redis-cli -p "$port" shutdown nosave >/dev/null 2>&1 || true
wait "$redis_pid" 2>/dev/null || true
redis_pid=
exit $fail
