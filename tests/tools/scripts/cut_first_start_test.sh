#!/usr/bin/env bash
# A first start of the servers cut off by a kill (a power loss, a service manager's KILL) while it
# makes PostgreSQL's cluster: the next start makes a whole cluster and serves, as nothing was ever
# stored in the half-made one. A folder in the cluster's place that holds no cluster is named and
# left alone. The kill is a stand-in initdb that leaves what the real one has
# written by then (its version file and folders, no catalog) and dies of a KILL of its own.
set -euo pipefail
. "$(dirname "$0")/../../../scripts/lib/common.sh"
. "$(dirname "$0")/checks.sh"
set +e

work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
  zc_servers_stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
export ZC_STATE=$work/state
ZC_SERVERS=(postgres)
zc_free_port_base

# The servers' programs, the first initdb cut off.
real=$ZC_PGBIN
ZC_PGBIN=$work/pgbin
mkdir -p "$ZC_PGBIN"
for p in "$real"/*; do ln -s "$p" "$ZC_PGBIN/"; done
rm "$ZC_PGBIN/initdb"
cat >"$ZC_PGBIN/initdb" <<SCRIPT
#!/bin/sh
if [ ! -e "$work/marks/cut" ]; then
  : >"$work/marks/cut"
  dir=\$2
  mkdir -p "\$dir/base/1" "\$dir/global" "\$dir/pg_wal"
  echo 15 >"\$dir/PG_VERSION"
  kill -KILL \$\$
fi
exec "$real/initdb" "\$@"
SCRIPT
chmod 755 "$ZC_PGBIN/initdb"
# initdb runs as the postgres user, who notes there that it was cut off once.
mkdir -p "$work/marks"
chown postgres "$work/marks"

( set -e; zc_servers_start ) >"$work/first.log" 2>&1
check "the cut-off first start fails" [ $? -ne 0 ]
( set -e; zc_servers_start ) >"$work/second.log" 2>&1
started=$?
check "the next start succeeds" [ "$started" -eq 0 ]
[ "$started" -eq 0 ] || cat "$work/second.log" "$ZC_STATE/pg.log" 2>/dev/null | tail -n 20
check "its cluster has the database the programs use" [ "$(psql -h 127.0.0.1 -p "$(zc_port 432)" -U postgres -d postgres \
  -Atc "SELECT count(*) FROM pg_database WHERE datname IN ('postgres', 'template0', 'template1')" 2>/dev/null)" = 3 ]
check "and a whole catalog" [ "$(psql -h 127.0.0.1 -p "$(zc_port 432)" -U postgres -d postgres \
  -Atc "SELECT count(*) > 0 FROM information_schema.tables" 2>/dev/null)" = t ]


# A folder in the cluster's place that holds files but no cluster (an earlier initdb cut off before
# it wrote its version file, or something else): the start names it and leaves it as it is.
zc_servers_stop >/dev/null 2>&1
rm -rf "$ZC_STATE/pg"
mkdir -p "$ZC_STATE/pg/base"
echo kept >"$ZC_STATE/pg/notes"
( set -e; zc_servers_start ) >"$work/third.log" 2>&1
check "a start on a folder without a cluster fails" [ $? -ne 0 ]
check "and names it" grep -q "$ZC_STATE/pg holds files but no PostgreSQL cluster" "$work/third.log"
check "and leaves its files" [ "$(cat "$ZC_STATE/pg/notes" 2>/dev/null)" = kept ]

[ "$failures" = 0 ]
