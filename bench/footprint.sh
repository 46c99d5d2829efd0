#!/usr/bin/env bash
# Footprint of the running agent: resident memory (VmRSS, RssAnon, RssFile, RssShmem), threads,
# descriptors and CPU time per cycle, over many report cycles run back to back against the local
# receiver. Prints figures; it never fails because a machine is slow.
#
#   bench/footprint.sh [--build DIR] [--cycles N] [--sample-every SECONDS]
#                      [--docker-host URL] [--keep DIR]
#
#   --build DIR         build directory with movra-agent, movra-receiver and bench/movra_proc_floor
#                       (default: build/default)
#   --cycles N          host cycles to run (default 1000: about 17 minutes, each host cycle waits
#                       1 s for its CPU sample; --cycles 60 is a quick look)
#   --sample-every S    seconds between samples of /proc/<pid> (default 5)
#   --docker-host URL   also run the container module against this engine (e.g. the test bed's
#                       $MOVRA_TEST_DOCKER_HOST); cycles are still counted by host reports
#   --keep DIR          keep the samples, logs and the receiver's output in DIR
#
# The host cycle's 1 s sampling wait is a sleep and costs no CPU, so CPU per cycle is the
# process's user+system time divided by the cycles it ran. The floor it is compared with is
# bench/proc_floor.c: the same /proc files read once per collection by a minimal C program.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck disable=SC1091  # bench/lib.sh
source "$ROOT/bench/lib.sh"
BUILD=$ROOT/build/default
CYCLES=1000
EVERY=5
DOCKER_HOST_URL=
KEEP=

while (($#)); do
  case "$1" in
    --build) BUILD=$(cd "$2" && pwd); shift 2 ;;
    --cycles) CYCLES=$2; shift 2 ;;
    --sample-every) EVERY=$2; shift 2 ;;
    --docker-host) DOCKER_HOST_URL=$2; shift 2 ;;
    --keep) KEEP=$2; shift 2 ;;
    -h | --help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "footprint: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if ! [[ "$CYCLES" =~ ^[0-9]+$ ]] || ((CYCLES == 0)); then
  echo "footprint: bad --cycles" >&2
  exit 2
fi

AGENT=$BUILD/movra-agent
RECEIVER=$BUILD/movra-receiver
FLOOR=$BUILD/bench/movra_proc_floor
need_built footprint "$AGENT" "$RECEIVER"

work_dir footprint "$KEEP"
TOKEN=footprint-$$-$RANDOM
TICK=$(getconf CLK_TCK)

RECV_PID=
AGENT_PID=
cleanup() {
  set +e
  # Only the two processes this script started; their exit statuses do not matter here.
  if [[ -n "$AGENT_PID" ]]; then
    kill -TERM "$AGENT_PID" 2>/dev/null
    wait "$AGENT_PID" 2>/dev/null
  fi
  if [[ -n "$RECV_PID" ]]; then
    kill -TERM "$RECV_PID" 2>/dev/null
    wait "$RECV_PID" 2>/dev/null
  fi
  if [[ -z "$KEEP" ]]; then rm -rf "$WORK"; fi
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM


PORT=$(free_port || echo 17655)
start_receiver "$RECEIVER" "$TOKEN" "$PORT" "$WORK"

# As the service units run it: GnuTLS is loaded with libcurl but unused (see README.md).
export GNUTLS_NO_IMPLICIT_INIT=1
args=(-url "http://127.0.0.1:$PORT" -token "$TOKEN" -interval 1ms -log-level warn)
if [[ -n "$DOCKER_HOST_URL" ]]; then
  args+=(-enable-docker)
  DOCKER_HOST=$DOCKER_HOST_URL "$AGENT" "${args[@]}" >"$WORK/agent.out" 2>"$WORK/agent.err" &
else
  env -u DOCKER_HOST "$AGENT" "${args[@]}" >"$WORK/agent.out" 2>"$WORK/agent.err" &
fi
AGENT_PID=$!

# Host reports the receiver has printed so far: one line per report; the container module's
# are "docker report" lines.
host_reports() { grep -c " host report " "$WORK/receiver.out" 2>/dev/null || true; }
container_reports() { grep -c " docker report " "$WORK/receiver.out" 2>/dev/null || true; }

# One sample: elapsed s, host reports, container reports, CPU ticks, VmRSS, RssAnon, RssFile,
# RssShmem, VmHWM (kB), threads, fds.
sample() {
  local st rest fields cpu rss anon file shm hwm thr fds
  st=$(<"/proc/$AGENT_PID/stat") || return 1
  rest=${st##*) }
  read -r -a fields <<<"$rest"
  # utime and stime are fields 14 and 15 of stat, 12 and 13 after "pid (comm) ".
  cpu=$((fields[11] + fields[12]))
  read -r rss anon file shm hwm thr < <(awk '
    /^VmRSS:/ {r=$2} /^RssAnon:/ {a=$2} /^RssFile:/ {f=$2} /^RssShmem:/ {s=$2}
    /^VmHWM:/ {h=$2} /^Threads:/ {t=$2}
    END {print r, a, f, s, h, t}' "/proc/$AGENT_PID/status") || return 1
  fds=$(find "/proc/$AGENT_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "$(($(date +%s) - T0)) $(host_reports) $(container_reports) $cpu $rss $anon $file $shm $hwm $thr $fds"
}

T0=$(date +%s)
: >"$WORK/samples"
echo "footprint: agent pid $AGENT_PID, receiver on 127.0.0.1:$PORT, $CYCLES cycles${DOCKER_HOST_URL:+, containers from $DOCKER_HOST_URL}; work dir $WORK" >&2
while :; do
  if ! kill -0 "$AGENT_PID" 2>/dev/null; then
    echo "footprint: the agent exited early; its last lines:" >&2
    tail -n 5 "$WORK/agent.err" >&2
    exit 1
  fi
  s=$(sample) || break
  echo "$s" >>"$WORK/samples"
  read -r _ n _ <<<"$s"
  ((n >= CYCLES)) && break
  sleep "$EVERY"
done
# One last sample right at the end.
s=$(sample) && echo "$s" >>"$WORK/samples"

awk -v tick="$TICK" -v cycles="$CYCLES" '
  { t[NR]=$1; n[NR]=$2; c[NR]=$3; cpu[NR]=$4; rss[NR]=$5; anon[NR]=$6; file[NR]=$7; shm[NR]=$8
    hwm[NR]=$9; thr[NR]=$10; fds[NR]=$11 }
  END {
    if (NR < 3) { print "footprint: too few samples"; exit }
    # first: the first sample with a report in; warm: the first with at least 10% of the cycles.
    f = 1; while (f < NR && n[f] < 1) f++
    w = f; while (w < NR && n[w] < cycles / 10) w++
    e = NR
    minr = rss[w]; maxr = rss[w]; mina = anon[w]; maxa = anon[w]; maxfd = fds[w]; minfd = fds[w]
    maxthr = thr[w]
    for (i = w; i <= e; i++) {
      if (rss[i] < minr) minr = rss[i]; if (rss[i] > maxr) maxr = rss[i]
      if (anon[i] < mina) mina = anon[i]; if (anon[i] > maxa) maxa = anon[i]
      if (fds[i] < minfd) minfd = fds[i]; if (fds[i] > maxfd) maxfd = fds[i]
      if (thr[i] > maxthr) maxthr = thr[i]
    }
    printf "%-22s %8s %8s %8s %8s %8s %8s %5s %5s\n", "", "cycles", "VmRSS", "RssAnon", "RssFile", \
      "RssShmem", "VmHWM", "thr", "fds"
    split("start,after warm-up,end", lab, ",")
    idx[1] = f; idx[2] = w; idx[3] = e
    for (k = 1; k <= 3; k++) {
      i = idx[k]
      printf "%-22s %8d %6.2fMB %6.2fMiB %6.2fMB %6.2fMB %6.2fMB %5d %5d\n", lab[k], n[i], \
        rss[i] * 1024 / 1e6, anon[i] / 1024, file[i] * 1024 / 1e6, shm[i] * 1024 / 1e6, \
        hwm[i] * 1024 / 1e6, thr[i], fds[i]
    }
    printf "after warm-up: VmRSS %.2f-%.2f MB, RssAnon %.2f-%.2f MiB, fds %d-%d, threads <= %d\n", \
      minr * 1024 / 1e6, maxr * 1024 / 1e6, mina / 1024, maxa / 1024, minfd, maxfd, maxthr
    if (n[e] > 0)
      printf "CPU: %.3f ms per host cycle overall (%d cycles, %.2f s CPU in %d s)\n", \
        cpu[e] / tick * 1e3 / n[e], n[e], cpu[e] / tick, t[e]
    if (n[e] > n[w])
      printf "CPU: %.3f ms per host cycle after warm-up (%d cycles)\n", \
        (cpu[e] - cpu[w]) / tick * 1e3 / (n[e] - n[w]), n[e] - n[w]
    if (c[e] > 0)
      printf "container reports: %d (%.3f s CPU per container cycle incl. the host cycles)\n", \
        c[e], cpu[e] / tick / c[e]
  }' "$WORK/samples"

if [[ -x "$FLOOR" ]]; then
  "$FLOOR" 1000
fi
echo "goals: RssAnon < 2 MiB, VmRSS <= 11 MB, both flat; CPU per host cycle <= 3x the floor" >&2
