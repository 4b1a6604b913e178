#!/usr/bin/env bash
# The layout's rules, checked on the source tree:
#  - the HTTP kit (src/httpapi) includes no feature: only itself, the core,
#    the platform, the configuration, the session token codec, the row
#    records it carries (the signed-in user) and the query-string helpers;
#  - a family of handlers (src/web/<family>) includes no other family:
#    only its own headers and the page kit (src/web/kit);
#  - the page kit includes no family;
#  - a family of views (src/views/<family>) includes no other family's
#    views: only its own and the view kit (src/views/*.hpp);
#  - the tests of a family include no other family's headers.
# Prints every include that breaks a rule and fails when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bad=0
report() { echo "$1: includes \"$2\" ($3)"; bad=1; }

includes() { grep -hoE '^#include "[^"]+"' "$1" | sed -E 's/^#include "(.*)"$/\1/'; }

for f in src/httpapi/*.hpp src/httpapi/*.cpp; do
  while read -r inc; do
    case "$inc" in
      httpapi/*|core/*|platform/*|config/*|auth/session.hpp|db/sqlc/models.hpp|views/query.hpp) ;;
      *) report "$f" "$inc" "the HTTP kit knows no feature" ;;
    esac
  done < <(includes "$f")
done

for dir in src/web/*/; do
  fam=$(basename "$dir")
  for f in "$dir"*.hpp "$dir"*.cpp; do
    [ -e "$f" ] || continue
    while read -r inc; do
      case "$inc" in
        web/kit/*) ;;
        web/"$fam"/*) ;;
        web/*) report "$f" "$inc" "a family includes only its own headers and the page kit" ;;
        server/*) report "$f" "$inc" "families do not know the Server" ;;
        views/*/*)
          vfam=$(echo "$inc" | cut -d/ -f2)
          [ "$vfam" = "$fam" ] || report "$f" "$inc" "a family renders only its own views" ;;
      esac
    done < <(includes "$f")
  done
done

for dir in src/views/*/; do
  fam=$(basename "$dir")
  for f in "$dir"*.hpp "$dir"*.cpp; do
    [ -e "$f" ] || continue
    while read -r inc; do
      case "$inc" in
        views/"$fam"/*) ;;
        views/*/*) report "$f" "$inc" "a family's views use only their own and the view kit" ;;
        web/*|server/*) report "$f" "$inc" "views know no handlers" ;;
      esac
    done < <(includes "$f")
  done
done
for f in src/views/*.hpp src/views/*.cpp; do
  while read -r inc; do
    case "$inc" in
      views/*/*|web/*|server/*) report "$f" "$inc" "the view kit knows no family" ;;
    esac
  done < <(includes "$f")
done

for dir in tests/web/*/; do
  fam=$(basename "$dir")
  for f in "$dir"*.cpp "$dir"*.hpp; do
    [ -e "$f" ] || continue
    while read -r inc; do
      case "$inc" in
        web/kit/*|web/"$fam"/*) ;;
        web/*) report "$f" "$inc" "a family's tests reach only that family" ;;
        views/*/*)
          vfam=$(echo "$inc" | cut -d/ -f2)
          [ "$vfam" = "$fam" ] || report "$f" "$inc" "a family's tests reach only that family" ;;
      esac
    done < <(includes "$f")
  done
done

exit $bad
