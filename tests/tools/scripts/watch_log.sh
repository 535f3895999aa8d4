# What the tests that drive the run's watch (zc_watch_tick) share: its log, ZC_RUN_LOG, read past
# a mark. Sourced after checks.sh.
# mark: the lines of the run's log so far, which logged, not_logged and count look past.
mark=0
mark() { mark=$(wc -l <"$ZC_RUN_LOG"); }
since_mark() { tail -n +$((mark + 1)) "$ZC_RUN_LOG"; }
logged() { since_mark | grep -q -F -- "$1"; }
not_logged() { ! logged "$1"; }
count() { since_mark | grep -c -F -- "$1"; }
# ticks_until TEXT: the watch looks again each 0.2 s until the run's log has TEXT (up to 60 s).
ticks_until() {
  local i
  for ((i = 0; i < 300; i++)); do
    zc_watch_tick
    logged "$1" && return 0
    sleep 0.2
  done
  return 1
}
