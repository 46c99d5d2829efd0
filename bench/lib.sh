# shellcheck shell=bash
# Shell functions shared by the benchmark scripts (sourced, not run).

# free_port: a random TCP port in 20000-49999 that nothing listens on (17655 if none is found).
free_port() {
  local p i
  for ((i = 0; i < 50; i++)); do
    p=$((20000 + RANDOM % 30000))
    if ! ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  echo 17655
}

# start_receiver <receiver> <token> <port> <work dir>: the local receiver on 127.0.0.1:<port>,
# its output in <work dir>/receiver.out and .err; sets RECV_PID and waits until it listens.
start_receiver() {
  local i
  "$1" --token "$2" --listen 127.0.0.1 --port "$3" >"$4/receiver.out" 2>"$4/receiver.err" &
  # shellcheck disable=SC2034  # read by the script that sources this file
  RECV_PID=$!
  for ((i = 0; i < 50; i++)); do
    ss -Hltn "sport = :$3" 2>/dev/null | grep -q . && break
    sleep 0.1
  done
}
