# Sourced by the scripts that run the end-to-end tests or the gateway
# benchmark by hand (the caller sets `root` to the checkout): builds quorvel,
# starts the private test PostgreSQL and Redis when they are not running
# (and stops them again when the caller exits), exports what the harness
# reads, and installs the npm packages from the lock file.
bash "$root/scripts/build.sh" "-j${QV_BUILD_JOBS:-3}" quorvel
# A run on the test Redis Cluster starts it with the other servers.
if [ "${QV_E2E_REDIS_CLUSTER:-0}" = 1 ]; then export QV_REDIS_CLUSTER=1; fi
eval "$(bash "$root/scripts/services.sh" test env)"
if ! redis-cli -u "$QV_TEST_REDIS_URL" ping >/dev/null 2>&1; then
  trap 'bash "$root/scripts/services.sh" test stop' EXIT
fi
bash "$root/scripts/services.sh" test start
export QV_QUORVEL_BIN=${QV_QUORVEL_BIN:-${QV_BUILD_DIR:-$root/build}/cmd/quorvel/quorvel}
bash "$root/tests/e2e/install.sh"
