# shellcheck shell=bash
# shellcheck disable=SC2034  # CL_PORT and CL_EXIT are results read by the caller
# Helpers for scripts/cluster-demo: service instances, a private nginx, a
# private PgBouncer and a pg_autoctl formation, all on 127.0.0.1 under one
# temporary folder. Sourced after scripts/lib/pg.sh; the caller sets
#   CL_DIR   the temporary folder (reachable by the postgres user)
#   CL_BIN   the tallyport binary
# and calls cl_cleanup from its EXIT trap.

declare -A CL_INST_PID=()
CL_PIDS=()           # other background processes started here
CL_PAF_DATA=()       # pg_autoctl data folders started here
CL_NEXT_PORT=$((20000 + RANDOM % 8000))
CL_FAILED=0
CL_PASSED=0
# The prefix that pg_as_owner puts before a command, for servers started in
# the background: "PREFIX server &" makes $! the pid of runuser itself, which
# passes SIGTERM on to the server (a function run with & would give the pid
# of a subshell, whose death leaves the server running).
CL_AS_OWNER=()
if [ "$(id -u)" -eq 0 ]; then CL_AS_OWNER=(runuser -u postgres --); fi

# ---- reporting

cl_pass() { CL_PASSED=$((CL_PASSED + 1)); printf 'PASS  %s\n' "$*"; }
cl_fail() { CL_FAILED=$((CL_FAILED + 1)); printf 'FAIL  %s\n' "$*"; }
cl_info() { printf '      %s\n' "$*"; }
cl_skip() { printf 'SKIP: %s\n' "$*"; }
# cl_check NAME COND_STATUS [DETAIL]: PASS when COND_STATUS is 0.
cl_check() {
  if [ "$2" -eq 0 ]; then cl_pass "$1${3:+ ($3)}"; else cl_fail "$1${3:+ ($3)}"; fi
}
# cl_die TEXT: a failure that leaves nothing to demonstrate.
cl_die() {
  CL_FAILED=$((CL_FAILED + 1))
  printf 'FAIL  %s\n' "$*"
  exit 1
}

# ---- ports

# cl_next_port: sets CL_PORT to a TCP port that no socket uses in any state,
# never one handed out before in this run. Ports lie below the ephemeral
# range, where client sockets of the load live.
cl_next_port() {
  local port=$CL_NEXT_PORT
  while ss -Htan "( sport = :$port )" 2>/dev/null | grep -q . ; do port=$((port + 1)); done
  CL_PORT=$port
  CL_NEXT_PORT=$((port + 1))
}

# ---- HTTP

# cl_status METHOD URL [BODY [COOKIE]]: the status code, 000 when no reply.
cl_status() {
  local args=(-s -o /dev/null -w '%{http_code}' --max-time 10 -X "$1" "$2")
  if [ -n "${3:-}" ]; then args+=(-H 'Content-Type: application/json' -d "$3"); fi
  if [ -n "${4:-}" ]; then args+=(-H "Cookie: brambleheath=$4"); fi
  curl "${args[@]}" || true
}

# cl_body METHOD URL [BODY [COOKIE]]: "STATUS BODY".
cl_body() {
  local args=(-s -w ' %{http_code}' --max-time 10 -X "$1" "$2")
  if [ -n "${3:-}" ]; then args+=(-H 'Content-Type: application/json' -d "$3"); fi
  if [ -n "${4:-}" ]; then args+=(-H "Cookie: brambleheath=$4"); fi
  local out
  out=$(curl "${args[@]}" || true)
  printf '%s %s\n' "${out##* }" "${out% *}"
}

# cl_login BASE_URL EMAIL PASSWORD: prints the session cookie value (empty
# when the login gave none).
cl_login() {
  curl -s -D - -o /dev/null --max-time 10 -X POST "$1/sessions" \
    -H 'Content-Type: application/json' -d "{\"email\":\"$2\",\"password\":\"$3\"}" |
    sed -n 's/^[Ss]et-[Cc]ookie: brambleheath=\([^;]*\);.*/\1/p' || true
}

# cl_wait_http URL SECONDS: waits until URL gives any HTTP reply.
cl_wait_http() {
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ "$(cl_status GET "$1")" != 000 ]; then return 0; fi
    sleep 0.1
  done
  return 1
}

# ---- service instances

# cl_instance_config FILE PORT DATABASE_URL SESSION_KEY [EXTRA LINE...]
cl_instance_config() {
  local file=$1 port=$2 url=$3 key=$4
  shift 4
  {
    printf 'bind_addr = "127.0.0.1:%s"\n' "$port"
    printf 'database_url = "%s"\n' "$url"
    printf 'session_key = "%s"\n' "$key"
    printf 'bcrypt_threads = 1\n'
    local line
    for line in "$@"; do printf '%s\n' "$line"; done
  } > "$file"
}

# cl_instance_start NAME CONFIG PORT: starts an instance (log in
# CL_DIR/NAME.log) and waits until it answers on 127.0.0.1:PORT.
cl_instance_start() {
  local name=$1 conf=$2 port=$3 log="$CL_DIR/$1.log"
  printf -- '--- start with %s\n' "$conf" >> "$log"
  "$CL_BIN" -config_path "$conf" 2>>"$log" &
  CL_INST_PID[$name]=$!
  local deadline=$((SECONDS + 15))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ "$(cl_status GET "http://127.0.0.1:$port/nothing")" != 000 ]; then return 0; fi
    if ! kill -0 "${CL_INST_PID[$name]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "instance $name did not start; the end of its log:" >&2
  tail -3 "$log" >&2
  return 1
}

# cl_instance_stop NAME [SIGNAL [GRACE_SECONDS]]: signals the instance (TERM
# by default), waits up to GRACE_SECONDS (default 15) for it to exit, kills
# it after that, and sets CL_EXIT to its exit status (128+N for signal N).
cl_instance_stop() {
  local name=$1 sig=${2:-TERM} grace=${3:-15}
  local pid=${CL_INST_PID[$name]:-}
  CL_EXIT=""
  [ -n "$pid" ] || return 0
  kill -s "$sig" "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + grace))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  CL_EXIT=0
  wait "$pid" 2>/dev/null || CL_EXIT=$?
  unset "CL_INST_PID[$name]"
}

cl_instance_alive() {
  local pid=${CL_INST_PID[$1]:-}
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# ---- nginx

# cl_nginx_start PREFIX PORT UPSTREAM_PORT...: a private nginx on
# 127.0.0.1:PORT, round robin over the instances. Every proxied request opens
# a new upstream connection (no upstream keep-alive), and a refused
# connection is retried on the next instance; failures do not take an
# instance out of the rotation (max_fails=0), so an instance that is back
# gets requests at once. The access log names the instance of each request.
cl_nginx_start() {
  local prefix=$1 port=$2
  shift 2
  mkdir -p "$prefix/temp"
  local servers="" p
  for p in "$@"; do servers+="    server 127.0.0.1:$p max_fails=0;"$'\n'; done
  cat > "$prefix/nginx.conf" <<NGINX
daemon off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log notice;
events { worker_connections 2048; }
http {
  log_format upstream '\$upstream_addr \$upstream_status \$status';
  access_log $prefix/access.log upstream;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  upstream tallyport {
$servers  }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://tallyport;
      proxy_next_upstream error;
      proxy_connect_timeout 2s;
      proxy_read_timeout 15s;
    }
  }
}
NGINX
  nginx -e "$prefix/error.log" -p "$prefix" -c "$prefix/nginx.conf" &
  CL_NGINX_PID=$!
  CL_PIDS+=("$CL_NGINX_PID")
  cl_wait_http "http://127.0.0.1:$port/" 10
}

# ---- PgBouncer

# cl_pgbouncer_start FOLDER PORT PG_PORT PASSWORD DBNAME POOL_SIZE: a private
# PgBouncer in transaction pooling mode on 127.0.0.1:PORT in front of the
# cluster on 127.0.0.1:PG_PORT, at most POOL_SIZE server connections.
# Clients log in as postgres with PASSWORD (md5); the same password logs
# PgBouncer in to the server. It runs as the postgres user.
cl_pgbouncer_start() {
  local folder=$1 port=$2 pg_port=$3 password=$4 db=$5 pool=$6
  mkdir -p "$folder"
  printf '"postgres" "%s"\n' "$password" > "$folder/userlist.txt"
  cat > "$folder/pgbouncer.ini" <<INI
[databases]
$db = host=127.0.0.1 port=$pg_port dbname=$db user=postgres password=$password

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = md5
auth_file = $folder/userlist.txt
admin_users = postgres
pool_mode = transaction
default_pool_size = $pool
max_client_conn = 500
logfile = $folder/pgbouncer.log
pidfile = $folder/pgbouncer.pid
INI
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$folder"; fi
  chmod 700 "$folder"
  "${CL_AS_OWNER[@]}" pgbouncer "$folder/pgbouncer.ini" >/dev/null 2>&1 &
  CL_PIDS+=("$!")
  local deadline=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if PGPASSWORD=$password psql -X -h 127.0.0.1 -p "$port" -U postgres -d pgbouncer \
         -Atc 'SHOW VERSION' >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# ---- pg_auto_failover

# cl_autoctl ARGS...: pg_autoctl as the postgres user, with its configuration,
# state and pid files under CL_DIR/paf; killed after CL_TIMEOUT seconds when
# that is set.
cl_autoctl() {
  local limit=()
  if [ -n "${CL_TIMEOUT:-}" ]; then limit=(timeout "$CL_TIMEOUT"); fi
  pg_as_owner "${limit[@]}" "${CL_AUTOCTL_ENV[@]}" pg_autoctl "$@"
}

cl_autoctl_prepare() {
  mkdir -p "$CL_DIR/paf/config" "$CL_DIR/paf/share" "$CL_DIR/paf/run"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$CL_DIR/paf"; fi
  # The servers' Unix sockets go to CL_DIR/paf/run as well
  # (PG_REGRESS_SOCK_DIR sets the socket folder of the servers pg_autoctl
  # starts, PGHOST the one its own connections use).
  CL_AUTOCTL_ENV=(env XDG_CONFIG_HOME="$CL_DIR/paf/config" XDG_DATA_HOME="$CL_DIR/paf/share"
                  XDG_RUNTIME_DIR="$CL_DIR/paf/run" PG_REGRESS_SOCK_DIR="$CL_DIR/paf/run"
                  PGHOST="$CL_DIR/paf/run" PATH="$PG_BIN:$PATH")
}

# cl_autoctl_bg LOG PGDATA ARGS...: runs "pg_autoctl ARGS..." in the
# background (a create ... --run or run), remembered for cl_cleanup.
cl_autoctl_bg() {
  local log=$1 data=$2
  shift 2
  CL_PAF_DATA+=("$data")
  "${CL_AS_OWNER[@]}" "${CL_AUTOCTL_ENV[@]}" pg_autoctl "$@" > "$log" 2>&1 &
  CL_PIDS+=("$!")
}

# cl_sql_trust PORT DB SQL...: statements over TCP as postgres (trust auth),
# each SQL argument sent on its own.
cl_sql_trust() {
  local port=$1 db=$2 sql args=()
  shift 2
  for sql in "$@"; do args+=(-c "$sql"); done
  pg_as_owner env PGCONNECT_TIMEOUT=3 psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" \
    -U postgres -d "$db" "${args[@]}"
}

# cl_monitor_nodes MONITOR_PORT: "name:reported/assigned ..." of every node.
cl_monitor_nodes() {
  cl_sql_trust "$1" pg_auto_failover \
    "SELECT string_agg(nodename || ':' || reportedstate || '/' || goalstate, ' ' ORDER BY nodeid) FROM pgautofailover.node" \
    2>/dev/null || true
}

# cl_wait_nodes MONITOR_PORT SECONDS PATTERN: waits until the node states
# match the extended regular expression PATTERN.
cl_wait_nodes() {
  local deadline=$((SECONDS + $2)) states=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    states=$(cl_monitor_nodes "$1")
    if [[ $states =~ $3 ]]; then return 0; fi
    sleep 0.5
  done
  echo "node states: ${states:-none}" >&2
  return 1
}

# cl_autoctl_stop PGDATA [--immediate]: stops a node's pg_autoctl and its
# PostgreSQL; falls back to pg_ctl when pg_autoctl is gone.
cl_autoctl_stop() {
  local data=$1 mode=${2:-}
  CL_TIMEOUT=20 cl_autoctl stop --pgdata "$data" ${mode:+"$mode"} >/dev/null 2>&1 || true
  local deadline=$((SECONDS + 15))
  while [ -f "$data/postmaster.pid" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
  if [ -f "$data/postmaster.pid" ]; then
    pg_as_owner "$PG_BIN/pg_ctl" -D "$data" -w -t 10 -m immediate stop >/dev/null 2>&1 || true
  fi
}

# ---- cleanup

# cl_cleanup: stops the instances, the load, nginx, PgBouncer and every
# pg_autoctl node started here (each by its own pid or data folder).
cl_cleanup() {
  local pid i
  for pid in "${CL_INST_PID[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Data nodes before the monitor; a node whose creation is still under way
  # is stopped through its pg_autoctl too.
  for ((i = ${#CL_PAF_DATA[@]} - 1; i >= 0; i--)); do
    cl_autoctl_stop "${CL_PAF_DATA[$i]}" --immediate
  done
  for pid in "${CL_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  local deadline=$((SECONDS + 10))
  for pid in "${CL_PIDS[@]}" "${CL_INST_PID[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
