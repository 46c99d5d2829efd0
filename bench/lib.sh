# shellcheck shell=bash
# Shell functions shared by the benchmark scripts (sourced, not run), beside those of all the
# scripts (free_port, wait_until, ...).
# shellcheck source=scripts/lib.sh disable=SC1091
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# need_built <script name> <file...>: each file is an executable, else says which and exits.
need_built() {
  local name=$1 b
  shift
  for b in "$@"; do
    [[ -x "$b" ]] || { echo "$name: $b not built" >&2; exit 1; }
  done
}

# work_dir <script name> <kept folder or "">: sets WORK to the kept folder (made if needed) or to
# a new temporary one.
# shellcheck disable=SC2034  # WORK is read by the script that sources this file
work_dir() {
  if [[ -n "$2" ]]; then
    mkdir -p "$2"
    WORK=$(cd "$2" && pwd)
  else
    WORK=$(mktemp -d "/tmp/movra-$1.XXXXXX")
  fi
}

# listening PORT: something listens on 127.0.0.1's TCP port.
listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

# start_receiver <receiver> <token> <port> <work dir>: the local receiver on 127.0.0.1:<port>,
# its output in <work dir>/receiver.out and .err; sets RECV_PID and waits until it listens.
start_receiver() {
  "$1" --token "$2" --listen 127.0.0.1 --port "$3" >"$4/receiver.out" 2>"$4/receiver.err" &
  # shellcheck disable=SC2034  # read by the script that sources this file
  RECV_PID=$!
  if ! wait_until 5 listening "$3"; then
    echo "the receiver did not listen on port $3 within 5 s:" >&2
    cat "$4/receiver.err" >&2
    return 1
  fi
}
