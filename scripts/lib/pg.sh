# shellcheck shell=bash
# Helpers for private PostgreSQL 15 clusters. Sourced by the other scripts.
# PostgreSQL refuses to run as root, so as root every server command runs as
# the "postgres" system user that the Debian package creates.

PG_BIN=/usr/lib/postgresql/15/bin

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_free_port START: the first TCP port from START on that nothing listens on.
pg_free_port() {
  local port=$1
  while ss -Hltn "sport = :$port" 2>/dev/null | grep -q . ; do
    port=$((port + 1))
  done
  echo "$port"
}

# pg_init DATADIR PASSWORD: a new cluster with superuser "postgres".
# Unix-socket connections are trusted; TCP on 127.0.0.1 needs the password.
pg_init() {
  local data=$1 password=$2
  mkdir -p "$data"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$data"; fi
  chmod 700 "$data"
  local pwfile
  pwfile=$(mktemp)
  printf '%s\n' "$password" > "$pwfile"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pwfile"; fi
  pg_as_owner "$PG_BIN/initdb" -D "$data" -U postgres --pwfile="$pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >/dev/null
  rm -f "$pwfile"
}

# pg_start DATADIR PORT: starts the cluster on 127.0.0.1:PORT with its socket
# in DATADIR/run, and waits until it accepts connections.
pg_start() {
  local data=$1 port=$2
  pg_as_owner mkdir -p "$data/run"
  pg_as_owner "$PG_BIN/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
    -o "-p $port -k $data/run -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=${PG_FSYNC:-on}" \
    start >/dev/null
}

pg_stop() {
  local data=$1
  pg_as_owner "$PG_BIN/pg_ctl" -D "$data" -w -t 60 -m fast stop >/dev/null 2>&1 || true
}

# pg_psql DATADIR PORT DB ARGS...: psql over the cluster's Unix socket.
pg_psql() {
  local data=$1 port=$2 db=$3
  shift 3
  pg_as_owner env PGOPTIONS='-c client_min_messages=warning' \
    psql -X -q -v ON_ERROR_STOP=1 -h "$data/run" -p "$port" -U postgres -d "$db" "$@"
}

# A directory that the postgres user can reach: as root, a folder under a
# home directory that only root may enter would make the server fail to
# start, so such clusters live under /var/tmp with a link from the project.
pg_reachable() {
  local dir=$1
  if [ "$(id -u)" -ne 0 ]; then return 0; fi
  runuser -u postgres -- test -x "$dir" 2>/dev/null
}

# pg_data_root ROOT: prints ROOT/.data, the folder of the private cluster and
# of the scripts' logs, creating it when missing: as root, when the postgres
# user cannot reach ROOT, it is a link to a folder under /var/tmp.
pg_data_root() {
  local link="$1/.data"
  if [ ! -e "$link" ]; then
    if pg_reachable "$1"; then
      mkdir -p "$link"
    else
      local target
      target=/var/tmp/tallyport-data-$(printf '%s' "$1" | sha256sum | cut -c1-12)
      mkdir -p "$target"
      chmod 755 "$target"
      ln -s "$target" "$link"
    fi
  fi
  printf '%s\n' "$link"
}
