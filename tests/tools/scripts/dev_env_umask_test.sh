#!/usr/bin/env bash
# scripts/dev-env called under umask 000: the state folder it makes, where the secrets are kept,
# is writable by its owner alone, so no other user can put a secret of their own (or a link) in
# place of one; the secret files are readable by their owner only, and a second call gives the
# same file.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
set +e

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"

state=$work/made/state
first=$(umask 000; ZC_STATE=$state ZC_PORT_BASE=40000 bash "$root/scripts/dev-env" 2>&1)
check "the file is written" [ $? -eq 0 ]
for dir in "$work/made" "$state"; do
  mode=$(stat -c %a "$dir")
  check "$dir ($mode) is writable by its owner alone" [ $((8#$mode & 8#022)) -eq 0 ]
done
secrets=("$state"/dev-*.hex)
check "the secrets are kept (${#secrets[@]} files)" [ "${#secrets[@]}" -ge 5 ]
for f in "${secrets[@]}"; do
  check "$f is its owner's alone" [ "$(stat -c %a "$f")" = 600 ]
done
for mode in --uploader --zarnexdata; do
  (umask 000; ZC_STATE=$state ZC_PORT_BASE=40000 bash "$root/scripts/dev-env" "$mode" >/dev/null 2>&1)
  check "$mode is written" [ $? -eq 0 ]
done
for f in "$state"/dev-*.hex; do
  check "$f is its owner's alone after every kind of file" [ "$(stat -c %a "$f")" = 600 ]
done
again=$(umask 000; ZC_STATE=$state ZC_PORT_BASE=40000 bash "$root/scripts/dev-env" 2>&1)
check "a second call gives the same file" [ "$again" = "$first" ]

[ "$failures" -eq 0 ]
