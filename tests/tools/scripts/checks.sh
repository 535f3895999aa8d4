# What the tests of the scripts share, sourced after scripts/lib/common.sh where they use it.
failures=0
failed=()
# check DESCRIPTION CONDITION...: runs CONDITION and says "ok" or "FAILED" with DESCRIPTION; the
# failures are counted and their descriptions kept in order.
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); failed+=("$what"); fi
}
# zc_free_port_base: a ZC_PORT_BASE (exported) whose ports of the servers in ZC_SERVERS are free,
# away from the bases of the runs beside this one.
zc_free_port_base() {
  local base
  for base in $(seq 10100 100 14900); do
    ZC_PORT_BASE=$base
    zc_servers_check_ports 2>/dev/null && break
  done
  export ZC_PORT_BASE
}
