#!/usr/bin/env bash
# scripts/test on a state folder that a run still going uses: refused at once, with a line that
# names that run, and the folder is left as it is. A folder whose run has ended is taken.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
set +e

work=$(mktemp -d)
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/checks.sh"

# A run going on: a process whose command line is a scripts/test's, its pid in the owner file.
mkdir -p "$work/state"
echo kept >"$work/state/mark"
# (One process, named as a scripts/test is, so that it ends with its kill.)
bash -c 'exec -a "bash $0" sleep 60' "$root/scripts/test" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 50); do grep -q scripts/test "/proc/$holder/cmdline" 2>/dev/null && break; sleep 0.1; done
echo "$holder" >"$work/state.owner"
# (Were it not refused, it would build no target that exists, and end there.)
out=$(ZC_STATE=$work/state ZC_PORT_BASE=14000 ZC_CHECK_TARGETS=no-such-target timeout 60 \
  bash "$root/scripts/test" -R nothing 2>&1)
status=$?
check "the second run is refused (status 2)" [ "$status" -eq 2 ]
check "its line names the run that uses the folder" \
  grep -q "another scripts/test (pid $holder) uses $work/state" <<<"$out"
check "the folder is left as it is" [ "$(cat "$work/state/mark" 2>/dev/null)" = kept ]
check "the owner file still names the first run" [ "$(cat "$work/state.owner")" = "$holder" ]

# Once that run has ended, its pid in the file names nobody, or another program: not a refusal.
kill "$holder"
wait "$holder" 2>/dev/null
holder=
grep -q 'another scripts/test' <<<"$(
  # The check alone, as scripts/test makes it.
  . "$root/scripts/lib/common.sh"
  set +e
  zc_pidfile_pid "$work/state.owner" "*scripts/test*" && echo "another scripts/test"
)"
check "an ended run's owner file refuses nothing" [ $? -ne 0 ]

[ "$failures" -eq 0 ]
