# shellcheck shell=bash
# Quiet steps for the scripts: one line says what a step does, its whole
# output goes to a log file, and only a failure shows the end of that log.
# Sourced by the other scripts, which set
#   STEP_NAME  the prefix of every line, e.g. "run"
# VERBOSE=1 shows every step's output on the terminal as well.
#
# While a step runs, the newest ninja status ("[n/m]") of its output is
# shown: on a terminal as one line rewritten in place, otherwise as a line
# every STEP_EVERY seconds (default 10).

STEP_NAME=${STEP_NAME:-${0##*/}}
STEP_TAIL=${STEP_TAIL:-40}

# step_say TEXT: one line, "NAME: TEXT".
step_say() { printf '%s: %s\n' "$STEP_NAME" "$*"; }

# step_rel PATH: PATH relative to the working folder when it lies inside it.
step_rel() {
  case $1 in
    "$PWD"/*) printf '%s' "${1#"$PWD"/}" ;;
    *) printf '%s' "$1" ;;
  esac
}

# step_run LOG TEXT [SHOW] -- CMD...: says "TEXT (log: LOG)", runs CMD with
# its standard output and error appended to LOG, and returns CMD's status.
# Lines of the output that match the extended regular expression SHOW are
# printed as they come. On failure the last STEP_TAIL lines of LOG follow,
# with its path, on standard error. An empty TEXT says nothing.
step_run() {
  local log=$1 text=$2 show=""
  shift 2
  if [ "$1" != -- ]; then show=$1; shift; fi
  shift
  mkdir -p "$(dirname "$log")"
  printf -- '--- %s: %s\n' "$(date '+%F %T')" "$*" >> "$log"
  if [ -n "$text" ]; then step_say "$text (log: $(step_rel "$log"))"; fi
  # The options are the function's own from here. CMD does not stop at a
  # failure by -e (it may run as a condition): a function given as CMD
  # chains its commands with &&.
  local - status
  set +e
  "$@" < /dev/null 2>&1 | _step_follow "$log" "$show"
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    {
      printf '%s: FAILED (exit %s): %s\n' "$STEP_NAME" "$status" "$*"
      printf '%s: the last lines of %s:\n' "$STEP_NAME" "$(step_rel "$log")"
      tail -n "$STEP_TAIL" "$log" | sed 's/^/  | /'
    } >&2
  fi
  return "$status"
}

# _step_follow LOG SHOW: copies its input to LOG and shows the progress.
_step_follow() {
  local log=$1 show=$2 line="" pending="" progress="" tty="" eof=""
  local started=$SECONDS shown=$SECONDS every=${STEP_EVERY:-10}
  if [ -t 1 ] && [ -z "${VERBOSE:-}" ]; then tty=1; fi
  while [ -z "$eof" ]; do
    if IFS= read -r -t 2 line; then
      line=$pending$line
      pending=""
    elif [ $? -gt 128 ]; then
      pending+=$line
      _step_tick
      continue
    else
      line=$pending$line
      eof=1
      [ -n "$line" ] || break
    fi
    printf '%s\n' "$line" >> "$log"
    if [ -n "${VERBOSE:-}" ]; then
      printf '%s\n' "$line"
    elif [[ $line =~ ^\[([0-9]+/[0-9]+)\] ]]; then
      progress=${BASH_REMATCH[1]}
      _step_tick
    elif [ -n "$show" ] && [[ $line =~ $show ]]; then
      if [ -n "$tty" ]; then printf '\r\033[K'; fi
      printf '%s\n' "$line"
    fi
  done
  if [ -n "$tty" ]; then printf '\r\033[K'; fi
}

# _step_tick: the progress line of _step_follow (reads its locals).
_step_tick() {
  local elapsed=$((SECONDS - started))
  if [ -n "$tty" ]; then
    printf '\r\033[K  %s%ss' "${progress:+[$progress] }" "$elapsed"
  elif [ -n "$progress" ] && [ $((SECONDS - shown)) -ge "$every" ]; then
    printf '  [%s] %ss\n' "$progress" "$elapsed"
    shown=$SECONDS
  fi
}
