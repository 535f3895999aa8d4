# PostgreSQL 15 on loopback; refuses to run as root, so it runs as the postgres user. The tests'
# server skips fsync (its data lives for one run); scripts/run sets ZC_PG_FSYNC=on, as what the
# programs answered as stored must outlive a crash of the machine.
ZC_SERVERS+=(postgres)
ZC_PGBIN=/usr/lib/postgresql/15/bin

postgres_start() {
  local dir=$ZC_STATE/pg blocked
  # PostgreSQL refuses to run as root and runs as its own user, which passes through every folder
  # on the way to its cluster. The folders the scripts make let it; one made otherwise is named,
  # as initdb's or the server's own words name only the cluster's folder.
  if [ "$(id -u)" = 0 ] && blocked=$(zc_blocked_for postgres "$ZC_STATE"); then
    zc_log "PostgreSQL runs as the user postgres, which cannot pass through $blocked on the way to $ZC_STATE: let others pass through it (chmod o+x) or choose a state folder (ZC_RUN_STATE) they may reach"
    return 1
  fi
  mkdir -p "$ZC_STATE/pgsock"
  chown postgres "$ZC_STATE/pgsock"
  touch "$dir.log" && chown postgres "$dir.log"
  # The cluster is made beside its place and moved there once whole: a first start cut off while
  # initdb runs (a kill, a power loss) leaves only the folder beside it, which the next start makes
  # again, never a cluster without its catalog or its databases.
  if [ ! -f "$dir/PG_VERSION" ]; then
    rm -rf "$dir.new"
    mkdir -p "$dir.new" && chown postgres "$dir.new"
    runuser -u postgres -- "$ZC_PGBIN/initdb" -D "$dir.new" -A trust -U postgres >/dev/null
    if [ -e "$dir" ] && ! rmdir "$dir" 2>/dev/null; then
      zc_log "$dir holds files but no PostgreSQL cluster (no PG_VERSION): move it away to have a new cluster made"
      return 1
    fi
    mv "$dir.new" "$dir"
  fi
  # pg_ctl hands its -o options to /bin/sh, which splits them at blanks: the socket's folder is one
  # quoted word. PostgreSQL reads it as a list of folders, split at commas outside double quotes.
  if ! runuser -u postgres -- "$ZC_PGBIN/pg_ctl" -D "$dir" status >/dev/null 2>&1; then
    runuser -u postgres -- "$ZC_PGBIN/pg_ctl" -D "$dir" -l "$dir.log" -w start \
      -o "-p $(zc_port 432) -k $(zc_sh_quote "\"$ZC_STATE/pgsock\"") -c listen_addresses=127.0.0.1 -c fsync=${ZC_PG_FSYNC:-off} -c max_connections=300" >/dev/null
  fi
  for ext in ltree hstore pg_trgm btree_gist '"uuid-ossp"' pgcrypto; do
    PGOPTIONS='-c client_min_messages=warning' \
      psql -q -h 127.0.0.1 -p $(zc_port 432) -U postgres -d template1 -c "create extension if not exists $ext" >/dev/null
  done
  export ZC_TEST_PG_URL="postgres://postgres@127.0.0.1:$(zc_port 432)/postgres?sslmode=disable"
}

postgres_ports() { echo "postgres=$(zc_port 432)"; }

# NAME_pids (every server file): the pids of the server's processes, by their pid files, failing
# when one is not running. scripts/run watches them.
postgres_pids() { zc_pidfile_pid "$ZC_STATE/pg/postmaster.pid" "$ZC_PGBIN/postgres -D $ZC_STATE/pg *"; }

# NAME_dirs (where a server file defines it): the folders, one a line, where the server keeps its
# data, which may be mounted apart from the state folder. scripts/run watches their disks with the
# state folder's: one that ends while the disk of its folder is full waits for room.
postgres_dirs() { echo "$ZC_STATE/pg"; }

# NAME_ending (where a server file defines it): prints why the server, whose processes run, is
# ending all the same; scripts/run counts it as ended and starts it again, its stop first.
# A TERM to the postmaster asks for a smart shutdown: PostgreSQL refuses new connections and ends
# only once its last client has left, which the programs' pools never do. From the start of any
# shutdown its pid file's 8th line reads "stopping".
postgres_ending() {
  local lines=()
  mapfile -t -n 8 lines 2>/dev/null <"$ZC_STATE/pg/postmaster.pid" || return 1
  [ "${lines[7]:-}" != "${lines[7]#stopping}" ] || return 1
  echo "is shutting down, refusing new connections"
}

# A fast shutdown (its clients cut off, a checkpoint), given 10 s; then an immediate one (the next
# start recovers from the log), given 5 s; then the postmaster and the processes it had started
# are killed, each while it is still the process seen at the stop's start, and waited for 5 s
# more; its pid file goes once they have ended. Fails, with a line that says so, when one of them
# runs still.
postgres_stop() {
  local pm ids=() id='' c left
  if pm=$(postgres_pids); then id=$(zc_proc_id "$pm") || id=; fi
  runuser -u postgres -- "$ZC_PGBIN/pg_ctl" -D "$ZC_STATE/pg" -m fast -t 10 stop && return 0
  # pg_ctl fails too when no server runs: nothing is left to stop then.
  [ -n "$id" ] && zc_proc_is "$id" || return 0
  zc_log "postgres (pid $pm) has not ended within 10 s of its fast shutdown: shutting it down at once"
  runuser -u postgres -- "$ZC_PGBIN/pg_ctl" -D "$ZC_STATE/pg" -m immediate -t 5 stop && return 0
  zc_proc_is "$id" || return 0
  ids=("$id")
  for c in $(pgrep -P "$pm"); do id=$(zc_proc_id "$c") && ids+=("$id"); done
  zc_log "postgres (pid $pm) has not ended within 5 s of its immediate shutdown: killing it"
  for id in "${ids[@]}"; do zc_proc_is "$id" && kill -KILL "${id%%/*}" 2>/dev/null; done
  for _ in $(seq 50); do
    left=
    for id in "${ids[@]}"; do zc_proc_is "$id" && left+=" ${id%%/*}"; done
    if [ -z "$left" ]; then
      rm -f "$ZC_STATE/pg/postmaster.pid"
      return 0
    fi
    sleep 0.1
  done
  zc_log "postgres could not be ended: pid$left runs still"
  return 1
}
