# shellcheck shell=bash
# Helpers for private PostgreSQL 15 clusters. Sourced by the other scripts.
# PostgreSQL refuses to run as root, so as root every server command runs as
# the "postgres" system user that the Debian package creates.

PG_BIN=/usr/lib/postgresql/15/bin

# pg_as_owner CMD...: CMD as the cluster's owner. As root that is postgres,
# run from / since postgres may be unable to enter the working folder (which
# PostgreSQL's programs complain about): every path in CMD must be absolute
# and reachable by postgres, and files of the checkout go in on standard
# input (pg_psql_file).
pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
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
# in DATADIR/run, and waits until it accepts connections. pg_ctl starts the
# server through /bin/sh: the options are quoted for it here, and pg_ctl puts
# DATADIR in double quotes of its own, so a DATADIR holding ", $, ` or \ is
# refused, as is a PORT that is not a port number.
pg_start() {
  local data=$1 port=$2
  if ! pg_port_ok "$port"; then
    echo "pg_start: \"$port\" is not a port number" >&2
    return 1
  fi
  case $data in
    *[\"\$\`\\]*)
      echo "pg_start: the data folder $data holds one of \" \$ \` \\, which pg_ctl's shell would read; use a folder without them" >&2
      return 1 ;;
  esac
  local options
  options="-p $port -k $(pg_sh_word "$data/run") -c listen_addresses=127.0.0.1"
  options+=" -c max_connections=200 -c $(pg_sh_word "fsync=${PG_FSYNC:-on}")"
  pg_as_owner mkdir -p "$data/run"
  pg_as_owner "$PG_BIN/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 -o "$options" \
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

# pg_psql_file DATADIR PORT DB FILE: runs the SQL of FILE, which this shell
# opens and hands to psql on its standard input.
pg_psql_file() {
  pg_psql "$1" "$2" "$3" -f - < "$4"
}

# pg_port_ok TEXT: whether TEXT is a TCP port number, 1 to 65535 in decimal
# digits without a leading zero (which PostgreSQL would read as octal).
pg_port_ok() {
  [[ $1 =~ ^[1-9][0-9]{0,4}$ ]] && (($1 <= 65535))
}

# pg_sh_word TEXT: TEXT in single quotes, one word for /bin/sh whatever it holds.
pg_sh_word() {
  local quote="'\\''"
  printf "'%s'" "${1//\'/$quote}"
}

# A directory that the postgres user can reach: as root, a folder under a
# home directory that only root may enter would make the server fail to
# start, so such clusters live under /var/tmp with a link from the project.
# Before PostgreSQL is installed there is no postgres user yet: nobody, who
# has no more rights to root's folders, answers for it.
pg_reachable() {
  local dir=$1 user=postgres
  if [ "$(id -u)" -ne 0 ]; then return 0; fi
  getent passwd postgres >/dev/null || user=nobody
  runuser -u "$user" -- test -x "$dir" 2>/dev/null
}

# pg_data_root ROOT: prints ROOT/.data, the folder of the private cluster and
# of the scripts' logs, creating it when missing. As root, when the postgres
# user cannot reach ROOT, .data is a link to a folder of its own under
# /var/tmp (pg_new_data_folder). Whenever .data is a link, the folder it names
# is checked first (pg_safe_folder); when it fails the check, this says why on
# standard error, leaves it alone and fails. A link whose folder is gone
# (/var/tmp is cleaned now and then) gets a new folder. PostgreSQL must be
# handed the folder's real path (realpath): it cannot pass through ROOT.
pg_data_root() {
  local link="$1/.data" target why
  if [ -L "$link" ]; then
    target=$(readlink -- "$link") || return 1
    case $target in
      /*) ;;
      *) target="$(cd -P -- "$1" && pwd)/$target" ;;
    esac
    if [ ! -e "$target" ] && [ ! -L "$target" ]; then
      target=$(pg_new_data_folder) && ln -sfn -- "$target" "$link" || return 1
    fi
    if ! why=$(pg_safe_folder "$target"); then
      local shown=${link#"$PWD"/}
      printf '%s: %s links to %s, which %s; left alone (remove the link %s to have a new folder made)\n' \
        "${STEP_NAME:-${0##*/}}" "$shown" "$target" "$why" "$shown" >&2
      return 1
    fi
  elif [ ! -e "$link" ]; then
    if pg_reachable "$1"; then
      mkdir -p "$link" || return 1
    else
      target=$(pg_new_data_folder) && ln -s -- "$target" "$link" || return 1
    fi
  fi
  printf '%s\n' "$link"
}

# pg_new_data_folder: makes a folder under /var/tmp with a name no one can
# guess or take first (mktemp), mode 0711 (postgres passes through it to its
# cluster; no one else may list or change it), and prints its real path.
pg_new_data_folder() {
  local parent folder
  parent=$(realpath -e /var/tmp) &&
  folder=$(mktemp -d "$parent/tallyport-data.XXXXXXXXXX") &&
  chmod 0711 "$folder" &&
  printf '%s\n' "$folder"
}

# pg_safe_folder PATH: whether PATH is a folder that only this user (and root)
# can have made or changed: named by its real path (no link and no .. on the
# way), owned by this user, writable by no one else, every folder above it
# owned by root or this user and writable by no one else unless sticky (as
# /var/tmp is), and holding no link and nothing of another user's (but the
# cluster, pg/, which belongs to postgres). Prints why not when it is not.
pg_safe_folder() {
  local path=$1 me real up owner mode entry
  me=$(id -u)
  case /$path/ in
    */../*) echo "is named with a .. step"; return 1 ;;
  esac
  real=$(realpath -e -- "$path" 2>/dev/null) || { echo "is missing"; return 1; }
  if [ "$real" != "$(realpath -m -s -- "$path")" ]; then
    echo "is or passes through a link (to $real)"
    return 1
  fi
  [ -d "$real" ] || { echo "is not a folder"; return 1; }
  read -r owner mode < <(stat -c '%u %a' -- "$real")
  if [ "$owner" != "$me" ]; then
    echo "belongs to $(_pg_user "$owner"), not to $(_pg_user "$me")"
    return 1
  fi
  if (((8#$mode & 8#022) != 0)); then
    echo "others can write (mode $mode)"
    return 1
  fi
  up=$real
  while [ "$up" != / ]; do
    up=$(dirname -- "$up")
    read -r owner mode < <(stat -c '%u %a' -- "$up")
    if [ "$owner" != 0 ] && [ "$owner" != "$me" ]; then
      echo "lies in $up, which belongs to $(_pg_user "$owner")"
      return 1
    fi
    if (((8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0)); then
      echo "lies in $up, which others can write (mode $mode)"
      return 1
    fi
  done
  while IFS= read -r -d '' entry; do
    if [ -L "$entry" ]; then
      echo "holds a link, ${entry##*/}"
      return 1
    fi
    owner=$(stat -c '%u' -- "$entry")
    if [ "$owner" != "$me" ] && ! { [ "${entry##*/}" = pg ] && [ "$(_pg_user "$owner")" = postgres ]; }; then
      echo "holds ${entry##*/}, which belongs to $(_pg_user "$owner")"
      return 1
    fi
  done < <(find "$real" -mindepth 1 -maxdepth 1 -print0)
}

# _pg_user UID: the user's name, or the number when it has none.
_pg_user() {
  getent passwd "$1" | cut -d: -f1 | grep . || echo "$1"
}
