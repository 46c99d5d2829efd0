#!/usr/bin/env bash
# Instruction counts under callgrind, which repeat from run to run on a busy machine where wall
# and CPU time do not. Prints figures; never fails because a machine is slow.
#
# Host cycle: the agent with the host module against the local receiver at `-interval 1ms`,
# instructions counted inside each host cycle only (movra::hostagent::process) and dumped as
# each one starts; the first cycle (connection set-up) is left out and the others averaged, split by
# the parts below (inclusive counts: a part holds the parts listed under it).
#
# Container pass (with --testbed): the container module's pass (Agent::collectContainers) through
# bench/movra_container_pass at each of --counts running busybox containers on the test bed's
# Docker, kernel-counter statistics, instructions per container (all threads); the first pass is
# left out.
#
#   bench/instructions.sh [--build DIR] [--cycles N] [--mounts M] [--testbed DIR]
#                         [--hide DIR] [--counts "100 500"] [--passes P] [--keep DIR]
#
#   --build DIR     build directory with movra-agent, movra-receiver and
#                   bench/movra_container_pass (default build/default)
#   --cycles N      host cycles counted after the first (default 20; each waits 1 s for its CPU
#                   sample)
#   --mounts M      (root) run the agent in a mount namespace of its own with mounts added until
#                   it lists M lines of mountinfo: half sized tmpfs (reported as disks), half
#                   bindings of a network namespace (listed, not reported), as on a container
#                   host (one is added where the machine lists M or more already); the
#                   machine's own mounts are not touched
#   --hide DIR      (with --mounts) unmount DIR and everything below it in that namespace first,
#                   so a test bed's or an engine's mounts do not count (repeatable)
#   --testbed DIR   a test bed from `scripts/testbed up DIR`: also count container passes on its
#                   Docker (its containers labelled movra.bench=1 are created and removed here)
#   --counts LIST   running benchmark containers per container count (default "100 500")
#   --passes P      container passes counted after the first (default 2)
#   --keep DIR      keep the callgrind files and logs in DIR
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck disable=SC1091  # bench/lib.sh
source "$ROOT/bench/lib.sh"
BUILD=$ROOT/build/default
CYCLES=20
MOUNTS_WANTED=
HIDE=()
TESTBED=
COUNTS="100 500"
PASSES=2
KEEP=
while (($#)); do
  case "$1" in
    --build) BUILD=$(cd "$2" && pwd); shift 2 ;;
    --cycles) CYCLES=$2; shift 2 ;;
    --mounts) MOUNTS_WANTED=$2; shift 2 ;;
    --hide) HIDE+=("$(cd "$2" && pwd)"); shift 2 ;;
    --testbed) TESTBED=$2; shift 2 ;;
    --counts) COUNTS=$2; shift 2 ;;
    --passes) PASSES=$2; shift 2 ;;
    --keep) KEEP=$2; shift 2 ;;
    -h | --help) sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "instructions: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for v in "$CYCLES" "$PASSES"; do
  if ! [[ "$v" =~ ^[0-9]+$ ]] || ((v == 0)); then
    echo "instructions: --cycles and --passes take a positive number" >&2
    exit 2
  fi
done
if [[ -n "$MOUNTS_WANTED" ]]; then
  [[ "$MOUNTS_WANTED" =~ ^[0-9]+$ ]] || { echo "instructions: --mounts takes a number" >&2; exit 2; }
  if ((EUID != 0)) || ! command -v unshare >/dev/null; then
    echo "instructions: --mounts needs root and unshare" >&2
    exit 1
  fi
fi
command -v valgrind >/dev/null || { echo "instructions: valgrind not found" >&2; exit 1; }

AGENT=$BUILD/movra-agent
RECEIVER=$BUILD/movra-receiver
DRIVER=$BUILD/bench/movra_container_pass
need_built instructions "$AGENT" "$RECEIVER"
work_dir instructions "$KEEP"
rm -f "$WORK"/*.cg* # a kept folder's files of an earlier run
export GNUTLS_NO_IMPLICIT_INIT=1  # as the agent's units run it

RECV_PID=
AGENT_PID=
DOCKER_ARGS=()
cleanup() {
  set +e
  [[ -n "$AGENT_PID" ]] && kill -TERM "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null
  [[ -n "$RECV_PID" ]] && kill -TERM "$RECV_PID" 2>/dev/null && wait "$RECV_PID" 2>/dev/null
  if ((${#DOCKER_ARGS[@]})); then
    ids=$("${DOCKER_ARGS[@]}" ps -aq --filter label=movra.bench=1 2>/dev/null)
    # shellcheck disable=SC2086
    [[ -n "$ids" ]] && "${DOCKER_ARGS[@]}" rm -f $ids >/dev/null 2>&1
  fi
  [[ -z "$KEEP" ]] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# inclusive <callgrind file> <function pattern>: the inclusive instructions of the function whose
# name matches (an extended regular expression on callgrind_annotate's names), summed over the
# functions that match. Code inlined from other files is listed again under the same name with
# a part of the cost: of those the largest counts.
# The annotation of each file is made once.
inclusive() {
  [[ -s "$1.txt" ]] || callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$1" >"$1.txt" 2>/dev/null
  awk -v pat="$2" '
      pat == "TOTAL" && /PROGRAM TOTALS/ { n = $1; gsub(/,/, "", n); max = n + 0; exit }
      /Auto-annotated source/ { exit }  # the function table ends here
      $1 ~ /^[0-9,]+$/ {
        name = $0; sub(/^ *[0-9,]+ +(\([^)]*\) +)?/, "", name); sub(/^[^:]*:/, "", name)
        sub(/ \[[^]]*\]$/, "", name)
        if (name ~ pat) { n = $1; gsub(/,/, "", n); if (n + 0 > best[name]) best[name] = n + 0 }
      }
      END { if (pat != "TOTAL") for (f in best) max += best[f]; printf "%d\n", max }' "$1.txt"
}

# split <label> <divisor> <files...>: mean inclusive instructions per file of each part, / divisor.
PARTS=(
  "cycle|^movra::hostagent::process\\("
  "EncodeReport|^movra::agents::host::EncodeReport(\\[abi:cxx11\\])?\\("
  "  string quoting|(appendQuoted|appendPlain)\\("  # texts known only when run: literal keys are inlined
  "Collect|^movra::hostmetrics::Collect\\("
  "  collectDisks|^movra::hostmetrics::collectDisks\\("
  "  parseMountinfo|^movra::hostmetrics::parseMountinfo\\("
  "sendStreaming|^movra::HttpClient::sendStreaming\\("
)
print_split() {
  local divisor=$1 f part label pat total
  shift
  printf '   %-18s %14s\n' part "instr. per $UNIT"
  for part in "${PARTS[@]}"; do
    label=${part%%|*}
    pat=${part#*|}
    total=0
    for f in "$@"; do total=$((total + $(inclusive "$f" "$pat"))); done
    awk -v l="$label" -v t="$total" -v n="$#" -v d="$divisor" \
      'BEGIN { printf "   %-18s %14.0f\n", l, t / n / d }'
  done
}


# --- Host cycle
TOKEN=instructions-$$-$RANDOM
PORT=$(free_port || echo 17655)
start_receiver "$RECEIVER" "$TOKEN" "$PORT" "$WORK"
MOUNTS=$(wc -l </proc/self/mountinfo)
WRAP=()
if [[ -n "$MOUNTS_WANTED" ]]; then
  # In the agent's own mount namespace: a tmpfs holding the mount points (one line), then
  # sized tmpfs and network-namespace bindings in turn up to the count.
  mkdir -p "$WORK/mounts"
  # shellcheck disable=SC2016  # expanded by the namespace's shell
  WRAP=(unshare -m --propagation private sh -c '
    set -e
    base=$1 wanted=$2 hide=$3
    shift 3
    for d in $hide; do
      awk -v d="$d" '"'"'$5 == d || index($5, d "/") == 1 { print $5 }'"'"' /proc/self/mountinfo |
        sort -r | while read -r m; do umount -l "$m" 2>/dev/null || true; done
    done
    have=$(wc -l </proc/self/mountinfo)
    [ "$wanted" -gt "$have" ] || wanted=$((have + 1))
    extra=$((wanted - have))
    mount -t tmpfs -o size=1m movra-instr "$base"
    i=1
    while [ "$i" -lt "$extra" ]; do
      if [ $((i % 2)) -eq 1 ]; then
        mkdir "$base/t$i"
        mount -t tmpfs -o size=$((i * 4))m "movra-t$i" "$base/t$i"
      else
        touch "$base/n$i"
        mount --bind /proc/self/ns/net "$base/n$i"
      fi
      i=$((i + 1))
    done
    wc -l </proc/self/mountinfo >"$base.count"
    exec "$@"' sh "$WORK/mounts" "$MOUNTS_WANTED" "${HIDE[*]}")
  MOUNTS="$MOUNTS_WANTED (see $WORK/mounts.count)"
fi
env -u DOCKER_HOST "${WRAP[@]}" valgrind --tool=callgrind --callgrind-out-file="$WORK/host.cg" \
  --toggle-collect='movra::hostagent::process*' --dump-before='movra::hostagent::buildReport*' \
  "$AGENT" -url "http://127.0.0.1:$PORT" -token "$TOKEN" -interval 1ms -log-level warn \
  >"$WORK/agent.out" 2>"$WORK/agent.err" &
AGENT_PID=$!
echo "instructions: host cycles of $AGENT ($MOUNTS lines of mountinfo), work dir $WORK" >&2
while :; do
  kill -0 "$AGENT_PID" 2>/dev/null || {
    echo "instructions: the agent exited early; its last lines:" >&2
    tail -n 5 "$WORK/agent.err" >&2
    exit 1
  }
  n=$(grep -c " host report " "$WORK/receiver.out" 2>/dev/null || true)
  ((n >= CYCLES + 2)) && [[ -s "$WORK/host.cg.$((CYCLES + 2))" ]] && break
  sleep 0.2
done
kill -TERM "$AGENT_PID" 2>/dev/null
wait "$AGENT_PID" 2>/dev/null
AGENT_PID=
kill -TERM "$RECV_PID" 2>/dev/null
wait "$RECV_PID" 2>/dev/null
RECV_PID=
[[ -s "$WORK/mounts.count" ]] && MOUNTS=$(<"$WORK/mounts.count")
# host.cg.1 is empty (dumped as the first cycle starts), host.cg.2 the first cycle.
files=()
for ((i = 3; i <= CYCLES + 2; i++)); do
  [[ -s "$WORK/host.cg.$i" ]] && files+=("$WORK/host.cg.$i")
done
echo "== host cycle: ${#files[@]} cycles after the first, $MOUNTS lines of mountinfo"
UNIT=cycle
print_split 1 "${files[@]}"

# --- Container pass
[[ -z "$TESTBED" ]] && exit 0
[[ -x "$DRIVER" ]] || { echo "instructions: $DRIVER not built" >&2; exit 1; }
[[ -r "$TESTBED/env" ]] || { echo "instructions: no $TESTBED/env" >&2; exit 1; }
# shellcheck disable=SC1091
source "$TESTBED/env"
[[ -n "${MOVRA_TEST_DOCKER_HOST:-}" ]] || { echo "instructions: the test bed has no Docker" >&2; exit 1; }
DOCKER_ARGS=("${MOVRA_TEST_DOCKER_CLI:-$(command -v docker)}" --host "$MOVRA_TEST_DOCKER_HOST")
# Every thread counts here (the inspections run on worker threads): a dump as each pass starts
# holds the pass before it and the driver's few instructions between two passes.
PARTS=(
  "pass, all threads|TOTAL"
  "list decoding|ListDecoder<movra::dockeragent::ContainerSummary>::feed\\("
  "inspect decoding|^movra::dockeragent::decodeContainerInspect\\("
  "cgroup counters|::readCgroupStats\\("
)
for n in $COUNTS; do
  have=$("${DOCKER_ARGS[@]}" ps -q --filter label=movra.bench=1 | wc -l)
  for ((i = have; i < n; i++)); do
    "${DOCKER_ARGS[@]}" run -d --network none --label movra.bench=1 --name "movra-bench-$i" \
      "$MOVRA_TEST_DOCKER_IMAGE" /busybox sleep 100000 >/dev/null 2>&1 &
    (((i - have) % 10 == 9)) && wait
  done
  wait
  running=$("${DOCKER_ARGS[@]}" ps -q | wc -l)
  valgrind --tool=callgrind --callgrind-out-file="$WORK/pass-$n.cg" \
    --dump-before='movra::dockeragent::Agent::collectContainers*' \
    "$DRIVER" --host "$MOVRA_TEST_DOCKER_HOST" --passes "$PASSES" --stats-source cgroup \
    >"$WORK/pass-$n.out" 2>"$WORK/pass-$n.err"
  files=()
  # pass-N.cg.2 is the first pass, the last pass is in pass-N.cg (dumped at the end).
  for ((i = 3; i <= PASSES + 1; i++)); do
    [[ -s "$WORK/pass-$n.cg.$i" ]] && files+=("$WORK/pass-$n.cg.$i")
  done
  [[ -s "$WORK/pass-$n.cg" ]] && files+=("$WORK/pass-$n.cg")
  echo "== container pass: $running running containers ($n of the benchmark's), ${#files[@]} passes after the first, cgroup counters"
  UNIT=container
  print_split "$running" "${files[@]}"
done
