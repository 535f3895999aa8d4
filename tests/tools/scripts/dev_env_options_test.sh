#!/usr/bin/env bash
# scripts/dev-env refuses what it does not know (an option, a port base no server could take) with
# its usage, exit 2 and no settings printed, so a typo gives no file that looks right; and the
# uploader's file it writes for a state folder whose path holds a blank is read back by the run
# value for value (a line's value is the rest of the line, not shell words).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
set +e

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"

state=$work/state
for args in "--zarnexdta" "--help" "-x" "--uploader --zarnexdata"; do
  # shellcheck disable=SC2086
  out=$(ZC_STATE=$state ZC_PORT_BASE=40000 bash "$root/scripts/dev-env" $args 2>"$work/err")
  rc=$?
  check "$args: exit 2 ($rc)" [ $rc -eq 2 ]
  check "$args: nothing printed" [ -z "$out" ]
  check "$args: the usage is named" grep -q '^usage: scripts/dev-env' "$work/err"
done
for base in -30000 70000 64576 80 abc "" 4e4; do
  out=$(ZC_STATE=$state ZC_PORT_BASE=$base bash "$root/scripts/dev-env" 2>"$work/err")
  rc=$?
  if [ -z "$base" ]; then
    # Unset and empty are the default base.
    check "an empty base is the default one ($rc)" [ $rc -eq 0 ]
    continue
  fi
  check "ZC_PORT_BASE=$base: exit 2 ($rc)" [ $rc -eq 2 ]
  check "ZC_PORT_BASE=$base: nothing printed" [ -z "$out" ]
  check "ZC_PORT_BASE=$base: named" grep -q "ZC_PORT_BASE must be a number from 1024 to 64575" "$work/err"
done
out=$(ZC_STATE=$state ZC_PORT_BASE=64575 bash "$root/scripts/dev-env")
check "the highest base is taken" [ $? -eq 0 ]

# A state folder whose path holds a blank, as a checkout in "/srv/my zarnex" has.
blank="$work/my zarnex/.state/run"
(umask 077 && ZC_STATE=$blank ZC_PORT_BASE=40000 bash "$root/scripts/dev-env" --uploader > "$work/uploader.env")
check "the uploader's file is written" [ $? -eq 0 ]
printf '%s\n' '# a comment' '' 'ZC_T_QUOTED="a b"' 'ZC_T_DOLLAR=$HOME x' 'ZC_T_EQUALS=k=v' >> "$work/uploader.env"
got=$(bash -c '. "$1/scripts/lib/common.sh"; zc_export_env_file "$2"
  printf "%s|%s|%s|%s|%s\n" "$UPLOADER_LOCAL_STORAGE_DIR" "$UPLOADER_NATS_SPOOL_DIR" "$ZC_T_QUOTED" "$ZC_T_DOLLAR" "$ZC_T_EQUALS"' \
  _ "$root" "$work/uploader.env" 2>&1)
check "read back as written: $got" [ "$got" = "$blank/files|$blank/queue-spool/uploader|\"a b\"|\$HOME x|k=v" ]

[ "$failures" -eq 0 ]
