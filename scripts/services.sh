#!/usr/bin/env bash
# Private PostgreSQL and Redis servers for running and testing Quorvel, on
# their own ports and data folders, never the machine's default instances.
#
#   scripts/services.sh <run|test> start|stop|status|env|pg-options|redis-options
#   scripts/services.sh <run|test> cluster-start|cluster-stop|cluster-env
#
# "env" prints the variables that point programs at the servers;
# "pg-options" and "redis-options" the options PostgreSQL and Redis are
# started with (the cluster's nodes keep what they hold the same way).
#
# The cluster actions run a Redis Cluster of three primaries on the ports
# QV_REDIS_CLUSTER_PORT .. +2 (the single server's port + 11 unless set;
# their cluster bus ports are QV_REDIS_CLUSTER_BUS_PORT .. +2 unless set:
# 10000 below the node ports for run, 20 above them for test), with data
# under .data/<profile>/cluster.
# With QV_REDIS_CLUSTER=1, start, stop, status and env take in the cluster
# too, and the run profile's env points REDIS_URL at it with
# REDIS_CLUSTER=true. The test profile's env names the cluster in
# QV_TEST_REDIS_CLUSTER_URL whenever it runs.
set -euo pipefail

profile=${1:-}
action=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)

case "$profile" in
  run)  pg_port=${QV_PG_PORT:-25329}; redis_port=${QV_REDIS_PORT:-63799} ;;
  test) pg_port=${QV_PG_PORT:-25339}; redis_port=${QV_REDIS_PORT:-63809} ;;
  *) echo "usage: $0 <run|test> start|stop|status|env|pg-options|redis-options" >&2; exit 2 ;;
esac

# The cluster's superuser password; a local setting with a local default.
pg_password=${QV_PG_PASSWORD:-quorvel}
pg_bin=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)
if [ -z "$pg_bin" ]; then pg_bin=$(dirname "$(command -v pg_ctl 2>/dev/null || echo /usr/bin/pg_ctl)"); fi

data=${QV_DATA_DIR:-$root/.data}/$profile
mkdir -p "$data"

# PostgreSQL refuses to run as root: then the cluster belongs to the
# postgres system user, whose data folder must be reachable by it.
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
pg_data=$data/pg
if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$data" 2>/dev/null; then
  pg_data=/var/tmp/quorvel-$(printf '%s' "$data" | sha256sum | cut -c1-12)/pg
fi

pg_url="postgres://postgres:${pg_password}@127.0.0.1:${pg_port}/postgres?sslmode=disable"
app_db=quorvel
app_url="postgres://postgres:${pg_password}@127.0.0.1:${pg_port}/${app_db}?sslmode=disable"
redis_url="redis://127.0.0.1:${redis_port}/0"

cluster_port=${QV_REDIS_CLUSTER_PORT:-$((redis_port + 11))}
# 10000 below the node ports falls inside the kernel's range of ports for
# outgoing connections (32768-60999): a test run, which starts its cluster
# afresh while earlier connections linger, found a bus port taken that way
# and lost a node. The test profile's bus ports sit beside its node ports
# instead; the run profile's cluster keeps its nodes' records of each
# other's bus ports across restarts, so its ports stay as they were.
if [ "$profile" = test ]; then default_bus=$((cluster_port + 20)); else default_bus=$((cluster_port - 10000)); fi
cluster_bus_port=${QV_REDIS_CLUSTER_BUS_PORT:-$default_bus}
cluster_ports=("$cluster_port" "$((cluster_port + 1))" "$((cluster_port + 2))")
cluster_data=$data/cluster
cluster_url="redis://127.0.0.1:${cluster_port}"
with_cluster=${QV_REDIS_CLUSTER:-0}

# The server's options. The run profile keeps the ledger, payments and
# usage: it writes durably, so a power loss or a host crash costs at most
# the last commits, never the whole cluster. Only the test profile, whose
# data is thrown away, trades that for speed.
pg_options() {
  local opts="-p $pg_port -c listen_addresses=127.0.0.1 -k $pg_data -c max_connections=300"
  if [ "$profile" = test ]; then
    opts="$opts -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    # Statement counts for the gateway benchmark (bench/gateway), where the
    # server has the module.
    if [ -f "$pg_bin/../lib/pg_stat_statements.so" ]; then
      opts="$opts -c shared_preload_libraries=pg_stat_statements"
    fi
  else
    opts="$opts -c fsync=on -c full_page_writes=on"
  fi
  printf '%s\n' "$opts"
}

pg_start() {
  if [ ! -f "$pg_data/PG_VERSION" ]; then
    mkdir -p "$pg_data"
    if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$(dirname "$pg_data")"; fi
    local pwfile
    pwfile=$(mktemp)
    printf '%s\n' "$pg_password" >"$pwfile"
    chmod 644 "$pwfile"
    as_pg "$pg_bin/initdb" -D "$pg_data" -U postgres --pwfile="$pwfile" \
      --auth-local=scram-sha-256 --auth-host=scram-sha-256 \
      --encoding=UTF8 --locale=C.UTF-8 >/dev/null
    rm -f "$pwfile"
  fi
  if as_pg "$pg_bin/pg_ctl" -D "$pg_data" status >/dev/null 2>&1; then return 0; fi
  as_pg "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_data/server.log" -w -t 60 -o "$(pg_options)" start >/dev/null
  # The application database (tests make their own databases beside it).
  if ! PGPASSWORD=$pg_password psql -h 127.0.0.1 -p "$pg_port" -U postgres -tAc \
        "SELECT 1 FROM pg_database WHERE datname='$app_db'" postgres | grep -q 1; then
    PGPASSWORD=$pg_password psql -h 127.0.0.1 -p "$pg_port" -U postgres -qc "CREATE DATABASE $app_db" postgres
  fi
}

pg_stop() {
  if [ -f "$pg_data/PG_VERSION" ]; then
    as_pg "$pg_bin/pg_ctl" -D "$pg_data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}

# Redis's options. In the run profile it holds money until PostgreSQL has
# it: credit holds, commits of answered calls kept while the database was
# away, their dead letters and the idempotency claims. So every write goes
# to an append-only file synced each second (a crash costs at most the
# last second), and a full memory refuses writes rather than evicting any
# of those keys. The test profile, whose data is thrown away, keeps nothing.
redis_options() {
  if [ "$profile" = run ]; then
    printf '%s\n' --save "60 1" --appendonly yes --appendfsync everysec --maxmemory-policy noeviction
  else
    printf '%s\n' --save "" --appendonly no
  fi
}

redis_start() {
  mkdir -p "$data/redis"
  if redis-cli -p "$redis_port" ping >/dev/null 2>&1; then return 0; fi
  local opts=()
  mapfile -t opts < <(redis_options)
  redis-server --port "$redis_port" --bind 127.0.0.1 --daemonize yes \
    --dir "$data/redis" --pidfile "$data/redis/redis.pid" --logfile "$data/redis/redis.log" \
    "${opts[@]}" --maxclients 10000 >/dev/null
  for _ in $(seq 1 50); do
    redis-cli -p "$redis_port" ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "redis did not start on port $redis_port" >&2
  return 1
}

# The run profile stops with a save, so an orderly stop loses nothing.
redis_stop() {
  local how=nosave
  if [ "$profile" = run ]; then how=save; fi
  redis-cli -p "$redis_port" shutdown "$how" >/dev/null 2>&1 || true
}

cluster_ok() {
  local p
  for p in "${cluster_ports[@]}"; do
    redis-cli -p "$p" cluster info 2>/dev/null | grep -q '^cluster_state:ok' || return 1
  done
}

# Each node gets a config file of its own, so that a node can be started
# again (by hand or by a test that restarts one) with exactly its settings:
# redis-server <dir>/redis.conf.
cluster_start() {
  local i p dir fresh=0
  # What a node keeps, as the single server keeps it (redis-options).
  local durability='save ""
appendonly no'
  if [ "$profile" = run ]; then
    durability='save "60 1"
appendonly yes
appendfsync everysec
maxmemory-policy noeviction'
  fi
  for i in 0 1 2; do
    p=${cluster_ports[$i]}
    dir=$cluster_data/$p
    mkdir -p "$dir"
    if redis-cli -p "$p" ping >/dev/null 2>&1; then continue; fi
    [ -f "$dir/nodes.conf" ] || fresh=1
    cat >"$dir/redis.conf" <<CONF
port $p
bind 127.0.0.1
daemonize yes
dir $dir
pidfile $dir/redis.pid
logfile $dir/redis.log
$durability
maxclients 10000
cluster-enabled yes
cluster-config-file $dir/nodes.conf
cluster-port $((cluster_bus_port + i))
cluster-node-timeout 2000
CONF
    redis-server "$dir/redis.conf" >/dev/null
  done
  for p in "${cluster_ports[@]}"; do
    for _ in $(seq 1 50); do
      redis-cli -p "$p" ping >/dev/null 2>&1 && break
      sleep 0.1
    done
  done
  if [ "$fresh" = 1 ] && ! redis-cli -p "$cluster_port" cluster info | grep -q '^cluster_known_nodes:3'; then
    redis-cli --cluster create "${cluster_ports[@]/#/127.0.0.1:}" --cluster-yes >/dev/null
  fi
  for _ in $(seq 1 100); do
    cluster_ok && return 0
    sleep 0.1
  done
  echo "redis cluster did not come up on ports ${cluster_ports[*]}" >&2
  return 1
}

# The test profile's cluster starts afresh every time: tests move slots
# between its nodes.
cluster_stop() {
  local p how=nosave
  if [ "$profile" = run ]; then how=save; fi
  for p in "${cluster_ports[@]}"; do
    redis-cli -p "$p" shutdown "$how" >/dev/null 2>&1 || true
  done
  if [ "$profile" = test ]; then rm -rf "$cluster_data"; fi
}

cluster_env() {
  if [ "$profile" = test ]; then
    echo "export QV_TEST_REDIS_CLUSTER_URL='$cluster_url'"
  else
    echo "export REDIS_CLUSTER=true"
    echo "export REDIS_URL='$cluster_url'"
  fi
}

usage="usage: $0 <run|test> start|stop|status|env|pg-options|redis-options|cluster-start|cluster-stop|cluster-env"
case "$action" in
  start)
    pg_start; redis_start
    if [ "$with_cluster" = 1 ]; then cluster_start; fi ;;
  stop)
    if [ "$with_cluster" = 1 ]; then cluster_stop; fi
    redis_stop; pg_stop ;;
  status)
    as_pg "$pg_bin/pg_ctl" -D "$pg_data" status || true
    redis-cli -p "$redis_port" ping || true
    if [ "$with_cluster" = 1 ]; then redis-cli -p "$cluster_port" cluster info | grep '^cluster_state' || true; fi ;;
  env)
    if [ "$profile" = test ]; then
      echo "export QV_TEST_DATABASE_URL='$pg_url'"
      echo "export QV_TEST_REDIS_URL='$redis_url'"
      if [ "$with_cluster" = 1 ] || cluster_ok; then cluster_env; fi
    else
      echo "export DATABASE_URL='$app_url'"
      if [ "$with_cluster" = 1 ]; then cluster_env; else echo "export REDIS_URL='$redis_url'"; fi
    fi ;;
  cluster-start) cluster_start; cluster_env ;;
  cluster-stop) cluster_stop ;;
  cluster-env) cluster_env ;;
  pg-options) pg_options ;;
  redis-options) redis_options ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
