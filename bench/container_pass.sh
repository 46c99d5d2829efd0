#!/usr/bin/env bash
# Container pass timings against the test bed's real engines: N = 10, 50 and 100 running busybox
# containers, one pass of the container module at concurrency 1 and at the default, next to the
# engine's own CLI (`docker stats --no-stream`). Prints figures; never fails because a machine is
# slow. Each count is measured with every statistics source of --sources side by side (the
# engine's one-shot statistics, the kernel's cgroup counters), with the engine's own CPU time per
# pass (dockerd + containerd + shims; the Podman service). The containers it creates carry the
# label movra.bench=1 and are removed at the end.
#
#   bench/container_pass.sh [--build DIR] [--testbed DIR] [--counts "10 50 100"]
#                           [--engines "docker podman"] [--passes P] [--serial-passes P]
#                           [--clean-scenario] [--sources "engine cgroup"]
#
#   --build DIR         build directory with bench/movra_container_pass (default build/default)
#   --testbed DIR       test bed directory (default $MOVRA_TESTBED_DIR); its env file is read
#   --passes P          timed passes at the default concurrency (default 3; one more warms up)
#   --serial-passes P   timed passes at concurrency 1 (default 1: about N seconds each on Docker;
#                       0 skips them)
#   --sources S         statistics sources to compare (default "engine cgroup")
#   --clean-scenario    first remove the test bed's own scenario (containers and services), so
#                       only the benchmark's containers are listed; for a private test bed only
#
# Start a test bed first: sudo scripts/testbed up /tmp/tb && bench/container_pass.sh --testbed /tmp/tb
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/default
TESTBED=${MOVRA_TESTBED_DIR:-}
COUNTS="10 50 100"
ENGINES="docker podman"
PASSES=3
SERIAL_PASSES=1
CLEAN=0
SOURCES="engine cgroup"
while (($#)); do
  case "$1" in
    --build) BUILD=$(cd "$2" && pwd); shift 2 ;;
    --testbed) TESTBED=$2; shift 2 ;;
    --counts) COUNTS=$2; shift 2 ;;
    --engines) ENGINES=$2; shift 2 ;;
    --passes) PASSES=$2; shift 2 ;;
    --serial-passes) SERIAL_PASSES=$2; shift 2 ;;
    --clean-scenario) CLEAN=1; shift ;;
    --sources) SOURCES=$2; shift 2 ;;
    -h | --help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "container_pass: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

DRIVER=$BUILD/bench/movra_container_pass
[[ -x "$DRIVER" ]] || { echo "container_pass: $DRIVER not built" >&2; exit 1; }
[[ -n "$TESTBED" && -r "$TESTBED/env" ]] || {
  echo "container_pass: no test bed (give --testbed DIR after scripts/testbed up DIR)" >&2
  exit 1
}
# shellcheck disable=SC1091
source "$TESTBED/env"
DOCKER_CLI=${MOVRA_TEST_DOCKER_CLI:-$(command -v docker || true)}
# As the agent's units run it (GnuTLS's start-up initialisation skipped): the driver's resident
# memory is to be the agent's.
export GNUTLS_NO_IMPLICIT_INIT=1

# cli <engine> args...: the engine's CLI on the test bed's socket.
cli() {
  local e=$1
  shift
  if [[ $e == docker ]]; then
    "$DOCKER_CLI" --host "$MOVRA_TEST_DOCKER_HOST" "$@"
  else
    # shellcheck disable=SC2086
    CONTAINERS_CONF=$MOVRA_TEST_PODMAN_CONTAINERS_CONF $MOVRA_TEST_PODMAN_CLI "$@"
  fi
}
engine_host() { [[ $1 == docker ]] && echo "${MOVRA_TEST_DOCKER_HOST:-}" || echo "${MOVRA_TEST_PODMAN_HOST:-}"; }
engine_image() { [[ $1 == docker ]] && echo "$MOVRA_TEST_DOCKER_IMAGE" || echo "$MOVRA_TEST_PODMAN_IMAGE"; }

remove_ours() {
  local e=$1 ids
  ids=$(cli "$e" ps -aq --filter label=movra.bench=1 2>/dev/null)
  # shellcheck disable=SC2086
  [[ -n "$ids" ]] && cli "$e" rm -f $ids >/dev/null 2>&1
  return 0
}

CURRENT=
cleanup() { [[ -n "$CURRENT" ]] && remove_ours "$CURRENT"; return 0; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# grow <engine> <n>: makes the benchmark's running containers number n (creates the missing).
grow() {
  local e=$1 n=$2 have i image
  image=$(engine_image "$e")
  have=$(cli "$e" ps -q --filter label=movra.bench=1 | wc -l)
  for ((i = have; i < n; i++)); do
    cli "$e" run -d --network none --label movra.bench=1 --name "movra-bench-$i" "$image" \
      /busybox sleep 100000 >/dev/null 2>&1 &
    (((i - have) % 10 == 9)) && wait
  done
  wait
  have=$(cli "$e" ps -q --filter label=movra.bench=1 | wc -l)
  ((have == n)) || echo "container_pass: $e: wanted $n benchmark containers, have $have" >&2
}

# The engine's own CLI: wall, user+sys CPU and peak resident memory of one stats run.
cli_stats() {
  local e=$1 out
  out=$( { /usr/bin/time -f '%e %U %S %M' "$DOCKER_CLI" --host "$(engine_host "$e")" stats \
    --no-stream >/dev/null; } 2>&1 | tail -n 1)
  read -r wall user sys rss <<<"$out"
  awk -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" \
    'BEGIN { printf "docker stats --no-stream: wall %.2f s, CPU %.2f s, RSS %.1f MB\n", w, u + s, r / 1000 }'
}

for e in $ENGINES; do
  host=$(engine_host "$e")
  if [[ -z "$host" ]]; then
    echo "== $e: not available in this test bed; skipped"
    continue
  fi
  CURRENT=$e
  if ((CLEAN)); then
    if [[ $e == docker ]]; then
      ids=$(cli "$e" service ls -q 2>/dev/null)
      # shellcheck disable=SC2086
      [[ -n "$ids" ]] && cli "$e" service rm $ids >/dev/null 2>&1 && sleep 5
    else
      cli "$e" pod rm -f -t 0 -a >/dev/null 2>&1
    fi
    ids=$(cli "$e" ps -aq 2>/dev/null)
    # shellcheck disable=SC2086
    [[ -n "$ids" ]] && cli "$e" rm -f $ids >/dev/null 2>&1
  fi
  for n in $COUNTS; do
    grow "$e" "$n"
    total=$(cli "$e" ps -q | wc -l)
    echo "== $e: $n benchmark containers running ($total running in all)"
    if [[ $e == docker ]]; then
      measure=(--engine-match "$TESTBED/docker" --engine-comm "dockerd containerd containerd-shim")
    else
      measure=(--engine-match "$TESTBED/podman" --engine-comm "podman")
    fi
    for src in $SOURCES; do
      if ((SERIAL_PASSES > 0)); then
        "$DRIVER" --host "$host" --concurrency 1 --passes "$SERIAL_PASSES" --stats-source "$src" \
          "${measure[@]}" | sed 's/^/   /'
      fi
      "$DRIVER" --host "$host" --passes "$PASSES" --stats-source "$src" "${measure[@]}" |
        sed 's/^/   /'
    done
    echo "   $(cli_stats "$e")"
  done
  remove_ours "$e"
  CURRENT=
done
