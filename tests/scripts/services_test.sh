#!/usr/bin/env bash
# The run profile's PostgreSQL holds the ledger, payments and usage: it must
# write durably (fsync, full_page_writes and synchronous_commit not turned
# off). Only the test profile may trade that for speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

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
exit $fail
