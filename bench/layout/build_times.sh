#!/usr/bin/env bash
# What a build costs: a clean build of the two programs and the rebuilds
# after touching one admin handler, one service header and one page record,
# for one or more source trees measured one after the other in the same run:
#
#   bench/layout/build_times.sh <source tree>... [-- <ninja -j>]
#
# Each tree gets a fresh build folder under $QV_BENCH_DIR (/tmp/qv-build-times
# unless set) and no compiler cache, so every tree starts cold. The files
# touched are looked up by name in each tree, wherever its layout keeps them.
# Prints one line per step: wall seconds and CPU seconds (user + system) of
# ninja and its compilers, and how many files it compiled.
set -euo pipefail
trees=()
jobs=8
while [ $# -gt 0 ]; do
  case "$1" in
    --) jobs=$2; shift 2 ;;
    *) trees+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#trees[@]} -gt 0 ] || { echo "usage: $0 <source tree>... [-- jobs]" >&2; exit 2; }
base=${QV_BENCH_DIR:-/tmp/qv-build-times}
export CCACHE_DISABLE=1

# The first file of the tree whose path ends with one of the names given.
find_one() {
  local tree=$1
  shift
  for name in "$@"; do
    local hit
    hit=$(cd "$tree" && git ls-files | grep -E "(^|/)$name\$" | head -n 1 || true)
    if [ -n "$hit" ]; then
      echo "$hit"
      return
    fi
  done
  echo "no file named $* in $tree" >&2
  exit 1
}

# step <label> <tree> <build> [file to touch]: one ninja run of both programs.
step() {
  local label=$1 tree=$2 build=$3 touched=${4:-}
  [ -z "$touched" ] || touch "$tree/$touched"
  local times=$build/.times
  /usr/bin/time -f "%e %U %S" -o "$times" ninja -C "$build" -j"$jobs" quorvel cron >"$build/.log" 2>&1
  local compiled
  compiled=$(grep -c "Building CXX" "$build/.log" || true)
  read -r wall user sys <"$times"
  printf '%-28s %-40s wall %8.2f s  cpu %8.2f s  %4d files  (load %s)\n' "$(basename "$tree")" "$label${touched:+ ($touched)}" \
    "$wall" "$(echo "$user + $sys" | bc)" "$compiled" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

for tree in "${trees[@]}"; do
  build=$base/$(basename "$tree")
  rm -rf "$build"
  mkdir -p "$build"
  # The embedded front end must exist before configuring.
  (cd "$tree" && bash scripts/frontend.sh >/dev/null)
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null 2>&1
  step "clean build" "$tree" "$build"
  step "touch admin handler" "$tree" "$build" "$(find_one "$tree" src/web/adminops/users.cpp src/httpapi/admin_users.cpp)"
  step "touch service header" "$tree" "$build" "$(find_one "$tree" src/billing/ledger.hpp)"
  step "touch page record" "$tree" "$build" "$(find_one "$tree" views/credit/credit_pages.hpp views/credit_pages.hpp)"
done
