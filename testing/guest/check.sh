#!/bin/bash
# The guest stage's comparison, run inside a cgroup v2 guest (scripts/guest check). For Docker
# and Podman: containers that spin, hold memory, fill the page cache, do direct I/O and run with
# --memory 64m; each container's CPU, memory used, limit and block I/O from the agent with both
# statistics sources, against the engine's statistics document, its CLI and the raw cgroup files.
# Then the agent's image in Docker (default cgroup namespace, host root) on kernel counters with
# no fallback, and the host report against df, free and /proc. Prints PASS/FAIL per member and
# exits 1 on any FAIL.
set -u
B=/share/bin
O=/share/out/check
mkdir -p "$O"
cd "$O" || exit 1
FAILS=0
PASSES=0
pass() { echo "PASS $*"; PASSES=$((PASSES + 1)); }
fail() { echo "FAIL $*"; FAILS=$((FAILS + 1)); }
t0=$(date +%s)
stamp() { echo "---- $* ($(($(date +%s) - t0)) s)"; }
DS=/run/docker.sock
PS=/run/podman/podman.sock
sock() { [[ $1 == docker ]] && echo $DS || echo $PS; }
image_of() { [[ $1 == docker ]] && echo bb:1 || echo localhost/bb:1; }

# wait_for <seconds> <command...>
wait_for() {
  local n=$1
  shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 1; done
  return 1
}

stamp "start; $(uname -r); $(stat -fc %T /sys/fs/cgroup)"
[[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]] && pass "guest: unified cgroup hierarchy" ||
  fail "guest: /sys/fs/cgroup is $(stat -fc %T /sys/fs/cgroup), not cgroup2fs"
# The packaged service leaves after 5 s idle and the socket starts it again on the next call,
# which under emulation can outlast a client's wait: keep it running for the whole job.
mkdir -p /etc/systemd/system/podman.service.d
printf '[Service]\nExecStart=\nExecStart=/usr/bin/podman $LOGGING system service --time=0\n' \
  >/etc/systemd/system/podman.service.d/no-idle-exit.conf
systemctl daemon-reload
systemctl start podman.socket podman.service
wait_for 180 docker info >/dev/null 2>&1 || fail "docker: not ready within 180 s"
wait_for 60 curl -sf --unix-socket $PS http://d/_ping >/dev/null || fail "podman: socket not answering"
{ docker version; podman version; } >versions.txt 2>&1
PODMAN_MAJOR=$(podman version -f '{{.Client.Version}}' | cut -d. -f1)
[[ $(docker info -f '{{.CgroupDriver}} {{.CgroupVersion}} {{.Driver}}') == "systemd 2 overlay2" ]] &&
  pass "docker: systemd driver, cgroup v2, overlay2" || fail "docker: $(docker info -f '{{.CgroupDriver}} {{.CgroupVersion}} {{.Driver}}')"
[[ $(podman info -f '{{.Host.CgroupManager}} {{.Host.CgroupsVersion}} {{.Host.OCIRuntime.Name}}') == "systemd v2 crun" ]] &&
  pass "podman: systemd manager, cgroup v2, crun" || fail "podman: $(podman info -f '{{.Host.CgroupManager}} {{.Host.CgroupsVersion}} {{.Host.OCIRuntime.Name}}')"

mkdir -p /tmp/img/bin && cp /bin/busybox /tmp/img/busybox && ln -sf /busybox /tmp/img/bin/sh
tar -C /tmp/img -cf /tmp/bb.tar busybox bin
docker import /tmp/bb.tar bb:1 >/dev/null && podman import /tmp/bb.tar bb:1 >/dev/null 2>&1 ||
  fail "importing the busybox image"

# The containers. Each prints "ready" once its figures stop moving (the spinner never does).
HOLD='x=$(/busybox head -c 67108864 /dev/zero | /busybox tr "\0" a); echo ready; while :; do /busybox sleep 100000; done'
CACHE='/busybox dd if=/dev/zero of=/f bs=1M count=50 2>/dev/null; /busybox cat /f >/dev/null; /busybox sync; echo ready; exec /busybox sleep 100000'
DIO='/busybox dd if=/dev/zero of=/d/f bs=64k count=32 oflag=direct 2>/dev/null && /busybox dd if=/d/f of=/dev/null bs=64k iflag=direct 2>/dev/null && /busybox sync && echo ready; exec /busybox sleep 100000'
LIM='x=$(/busybox head -c 16777216 /dev/zero | /busybox tr "\0" a); echo ready; while :; do /busybox sleep 100000; done'
NAMES=(spin hold cache dio lim)
stamp "containers"
for E in docker podman; do
  R=(--network none)
  [[ $E == docker ]] && R+=(--pull never)
  img=$(image_of $E)
  mkdir -p /srv/dio-$E
  $E run -d "${R[@]}" --name hold "$img" /busybox sh -c "$HOLD" >/dev/null &
  $E run -d "${R[@]}" --name cache "$img" /busybox sh -c "$CACHE" >/dev/null &
  $E run -d "${R[@]}" --name dio -v /srv/dio-$E:/d "$img" /busybox sh -c "$DIO" >/dev/null &
  $E run -d "${R[@]}" --name lim --memory 64m "$img" /busybox sh -c "$LIM" >/dev/null &
done
wait
ready() { # <engine> <name...>: each has printed "ready"
  local E=$1 n
  shift
  for n in "$@"; do $E logs $n 2>/dev/null | grep -q ready || return 1; done
}
for E in docker podman; do
  wait_for 240 ready $E hold cache dio lim ||
    fail "$E: containers not ready within 240 s: $($E ps -a --format '{{.Names}} {{.Status}}' | tr '\n' ';')"
done
# The spinners last: two busy vCPUs of four would slow everything before them.
for E in docker podman; do
  R=(--network none)
  [[ $E == docker ]] && R+=(--pull never)
  $E run -d "${R[@]}" --name spin "$(image_of $E)" /busybox sh -c 'echo ready; while :; do :; done' >/dev/null &
done
wait
for E in docker podman; do
  wait_for 60 ready $E spin || fail "$E: the spinner did not start within 60 s"
done

# The agents: both sources on both engines at once, and the host module alone.
stamp "agents"
mkdir -p reports
LD_LIBRARY_PATH=$B/lib $B/movra-receiver --token t --port 7655 --save-dir "$O/reports" >receiver.log 2>&1 &
wait_for 20 curl -s -o /dev/null http://127.0.0.1:7655/ || fail "receiver did not start"
# The agent takes the first engine that answers /info within 5 s and goes on to the next
# address otherwise: under emulation a cold Podman service can take longer, so it is warmed
# first, and an agent that still reached the other engine is started again (three tries).
wait_for 120 curl -sf -m 3 --unix-socket $PS http://d/info -o /dev/null ||
  fail "podman: /info not answered within 3 s for 120 s"
declare -A APID
start_agent() { # <engine> <source>
  DOCKER_HOST=unix://$(sock "$1") $B/movra-agent -url http://127.0.0.1:7655 -token t -interval 8s \
    -hostname "$1-$2" -enable-host=false -enable-docker=true -docker-stats-source "$2" \
    -log-level debug >"agent-$1-$2.log" 2>&1 &
  APID[$1-$2]=$!
}
for E in docker podman; do
  for src in cgroup engine; do start_agent $E $src; done
done
$B/movra-agent -url http://127.0.0.1:7655 -token t -interval 8s -hostname host -enable-host=true \
  -enable-docker=false >agent-host.log 2>&1 &
APID[host]=$!

for E in docker podman; do
  for src in cgroup engine; do
    for try in 1 2 3; do
      wait_for 60 grep -q '"message":"Connected to container runtime"' "agent-$E-$src.log"
      grep -q "\"runtime\":\"$E\".*Connected to container runtime" "agent-$E-$src.log" && break
      echo "agent on $(sock $E) ($src), try $try, reached: $(grep -m1 'Connected to container runtime' "agent-$E-$src.log")"
      ((try < 3)) || break
      kill "${APID[$E-$src]}" 2>/dev/null
      wait "${APID[$E-$src]}" 2>/dev/null
      start_agent $E $src
    done
    grep -q "\"runtime\":\"$E\".*Connected to container runtime" "agent-$E-$src.log" ||
      fail "agent on $(sock $E) ($src) did not connect to $E: $(grep -m1 'Connected to container runtime' "agent-$E-$src.log")"
  done
done
APIDS=("${APID[@]}")

# The receiver replaces a host's file with each report (a new inode, which the file system may
# reuse, so the modification time in nanoseconds too).
declare -A SEEN
count_new() { # <file>: 0 when it changed since the last call
  local f=$1 ino
  ino=$(stat -c '%i %y' "$f" 2>/dev/null) || return 1
  [[ ${SEEN[$f]:-} != "$ino" ]] && SEEN[$f]=$ino && return 0
  return 1
}
# next_reports: waits until every agent has posted a report after the previous call.
ALL=(docker-docker-cgroup docker-docker-engine docker-podman-cgroup docker-podman-engine host-host)
next_reports() {
  local f pending
  for ((w = 0; w < 90; w++)); do
    pending=0
    for f in "${ALL[@]}"; do
      [[ -n ${GOT[$f]:-} ]] && continue
      if count_new "reports/$f.json"; then GOT[$f]=1; else pending=1; fi
    done
    ((pending)) || return 0
    sleep 1
  done
  return 1
}
declare -A GOT
# Two reports from each: the second has a CPU figure from the agent's own previous sample.
for round in 1 2; do
  GOT=()
  next_reports || fail "agents: no report within 90 s (round $round): $(ls reports)"
done

# near <a> <b> <abs> <rel>: |a-b| <= max(abs, rel * max(|a|,|b|))
near() {
  awk -v a="$1" -v b="$2" -v t="$3" -v r="$4" 'BEGIN {
    d = a - b; if (d < 0) d = -d; m = (a < 0 ? -a : a); if ((b < 0 ? -b : b) > m) m = (b < 0 ? -b : b)
    exit !(d <= t || d <= r * m) }'
}

# Each container's cgroup folders, found once: the process's own folder and the container's (the
# deepest naming the whole ID in an engine's form; crun's leaf "container" sits below it).
declare -A LEAF TOP
for E in docker podman; do
  for n in "${NAMES[@]}"; do
    id=$($E inspect -f '{{.Id}}' $n)
    pid=$($E inspect -f '{{.State.Pid}}' $n)
    rel=$(sed -n 's/^0:://p' /proc/$pid/cgroup)
    top=$rel
    while [[ $top != / && ! $(basename "$top") =~ ^(docker-|libpod-)?$id(\.scope)?$ ]]; do top=$(dirname "$top"); done
    LEAF[$E/$n]=$rel
    TOP[$E/$n]=$top
  done
done

# raw <engine> <name>: the kernel's figures of a container as key=value lines.
raw() {
  local rel=${LEAF[$1/$2]} top=${TOP[$1/$2]} p lim=max v
  echo "path=$rel top=$top"
  echo "current=$(cat /sys/fs/cgroup$top/memory.current)"
  # The limit is the smallest memory.max from the process's folder up to the container's.
  p=$rel
  while :; do
    v=$(cat /sys/fs/cgroup$p/memory.max 2>/dev/null || echo max)
    [[ $v != max && ($lim == max || $v -lt $lim) ]] && lim=$v
    [[ $p == "$top" || $p == / ]] && break
    p=$(dirname "$p")
  done
  echo "max=$lim"
  awk 'FILENAME ~ /memory.stat$/ { print "stat_" $1 "=" $2 }
       FILENAME ~ /cpu.stat$/ { print "cpu_" $1 "=" $2 }
       FILENAME ~ /io.stat$/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); s[kv[1]] += kv[2] } }
       END { print "io_rbytes=" s["rbytes"] + 0; print "io_wbytes=" s["wbytes"] + 0 }' \
    /sys/fs/cgroup$top/memory.stat /sys/fs/cgroup$top/cpu.stat /sys/fs/cgroup$top/io.stat
}

# snapshot <dir>: the agents' latest reports, the kernel's files, then at once each engine's
# statistics document of every container and its CLI's; the kernel's CPU time again after them
# (Podman's CLI time must fall between).
snapshot() {
  local d=$1 E n pids=()
  mkdir -p "$d"
  cp reports/*.json "$d/"
  for E in docker podman; do
    for n in "${NAMES[@]}"; do raw $E $n >"$d/$E-$n.raw"; done
  done
  for E in docker podman; do
    for n in "${NAMES[@]}"; do
      curl -s --max-time 20 --unix-socket "$(sock $E)" "http://d/containers/$n/stats?stream=false" >"$d/$E-$n.stats.json" &
      pids+=($!)
    done
  done
  docker stats --no-stream --format '{{json .}}' >"$d/docker.cli.json" 2>"$d/docker.cli.err" &
  pids+=($!)
  podman stats --no-stream --format json >"$d/podman.cli.json" 2>"$d/podman.cli.err" &
  pids+=($!)
  # Only these: the agents and the receiver are children too.
  wait "${pids[@]}"
  for E in docker podman; do
    for n in "${NAMES[@]}"; do
      echo "cpu_usage_usec_after=$(awk '$1 == "usage_usec" {print $2}' /sys/fs/cgroup${TOP[$E/$n]}/cpu.stat)" >>"$d/$E-$n.raw"
    done
  done
}

# compare_round <snapshot dir> <round>: checks every member not yet passed (compare.jq);
# members that pass are kept, so a moving value gets the next round.
declare -A OK LAST
MEMTOTAL=$(($(awk '/^MemTotal:/ {print $2}' /proc/meminfo) * 1024))
compare_round() {
  local d=$1 r=$2 E n s args=() key ok detail
  for E in docker podman; do
    for s in cgroup engine; do args+=(--rawfile "rep_${E}_$s" "$d/docker-$E-$s.json"); done
    args+=(--rawfile "cli_$E" "$d/$E.cli.json")
    for n in "${NAMES[@]}"; do
      args+=(--rawfile "doc_${E}_$n" "$d/$E-$n.stats.json" --rawfile "raw_${E}_$n" "$d/$E-$n.raw")
    done
  done
  jq -n -r -f $B/compare.jq --arg names "${NAMES[*]}" --arg memtotal "$MEMTOTAL" \
    --arg podman_major "$PODMAN_MAJOR" "${args[@]}" >"$d/compare.tsv" 2>"$d/compare.err"
  while IFS=$'\t' read -r key ok detail; do
    [[ -n ${OK[$key]:-} ]] && continue
    if [[ $ok == 0 ]]; then OK[$key]="round $r: $detail"; else LAST[$key]=$detail; fi
  done <"$d/compare.tsv"
}

stamp "comparison"
for r in 1 2 3; do
  snapshot "$O/round$r"
  compare_round "$O/round$r" $r
  left=0
  for E in docker podman; do for n in "${NAMES[@]}"; do for m in limit memory blkio cpu; do
    [[ -z ${OK[$E/$n/$m]:-} ]] && left=1
  done; done; done
  ((left)) || break
  [[ $r == 3 ]] && break
  GOT=()
  next_reports || true
done
for E in docker podman; do for n in "${NAMES[@]}"; do for m in limit memory blkio cpu; do
  if [[ -n ${OK[$E/$n/$m]:-} ]]; then pass "$E $n $m: ${OK[$E/$n/$m]}"; else fail "$E $n $m: ${LAST[$E/$n/$m]:-${LAST[$E/$n/all]:-no figures}}"; fi
done; done; done
# Fallbacks: the cgroup source warns for each container it takes from the engine.
for E in docker podman; do
  if grep -qiE 'taken from the engine|fall(s|ing)? ?back|counters (un|not )readable' "agent-$E-cgroup.log"; then
    fail "$E: the kernel source fell back: $(grep -iE 'taken from the engine|fall(s|ing)? ?back|counters (un|not )readable' "agent-$E-cgroup.log" | head -n 2)"
  else
    pass "$E: the kernel source read every container's counters"
  fi
done
stamp "comparison done"

# --- the agent's image in Docker: the engine's default cgroup namespace, the host root -------
stamp "image"
if bash $B/container/build.sh $B/movra-agent movra-agent:dev >image-build.log 2>&1; then
  gid=$(stat -c %g $DS)
  docker run -d --name movra-image --network host --read-only --group-add "$gid" \
    -v /:/host:ro -v $DS:/var/run/docker.sock \
    -e MOVRA_HOST_ROOT=/host -e MOVRA_ENABLE_DOCKER=true -e MOVRA_URL=http://127.0.0.1:7655 \
    -e MOVRA_TOKEN=t -e MOVRA_HOSTNAME=image -e MOVRA_INTERVAL=8s -e LOG_LEVEL=debug \
    movra-agent:dev >/dev/null || fail "image: docker run"
  ns=$(docker inspect -f '{{.HostConfig.CgroupnsMode}}' movra-image)
  ipid=$(docker inspect -f '{{.State.Pid}}' movra-image)
  [[ $ns == private || $ns == "" ]] && [[ $(readlink "/proc/$ipid/ns/cgroup") != $(readlink /proc/1/ns/cgroup) ]] &&
    pass "image: runs in a private cgroup namespace (mode '$ns')" || fail "image: cgroup namespace mode '$ns'"
  ALL=(docker-image host-image)
  SEEN=()
  GOT=()
  next_reports && GOT=() && next_reports || fail "image: no reports within 90 s"
  docker logs movra-image >agent-image.log 2>&1
  if grep -qiE 'taken from the engine|fall(s|ing)? ?back|counters (un|not )readable' agent-image.log; then
    fail "image: kernel counters not used: $(grep -iE 'taken from the engine|fall(s|ing)? ?back|counters (un|not )readable' agent-image.log | head -n 2)"
  else
    pass "image: no fallback to the engine logged"
  fi
  # Its figures are the kernel's: the stable members equal the host-run kernel source's.
  GOT=()
  ALL=(docker-image docker-docker-cgroup)
  next_reports || true
  for n in hold cache dio lim; do
    a=$(jq -c --arg n "$n" '.containers[]? | select(.name == $n) | [.memoryUsageBytes, .memoryLimitBytes, .blockIo.readBytes, .blockIo.writeBytes]' reports/docker-image.json)
    b=$(jq -c --arg n "$n" '.containers[]? | select(.name == $n) | [.memoryUsageBytes, .memoryLimitBytes, .blockIo.readBytes, .blockIo.writeBytes]' reports/docker-docker-cgroup.json)
    [[ -n $a && $a == "$b" ]] && pass "image: $n figures equal the host's kernel source: $a" ||
      fail "image: $n figures: image $a, host agent $b"
  done
  docker rm -f movra-image >/dev/null
else
  fail "image: build.sh failed: $(tail -n 3 image-build.log)"
fi

# --- the host report against df, free and /proc -------------------------------------------
stamp "host report"
# host_check <report> <label>
host_check() {
  local rep=$1 l=$2
  df -B1 --output=source,fstype,size,used,target >"df-$l.txt"
  jq -r '.disks[]? | .mountpoint' "$rep" >"disks-$l.txt"
  # None of the clutter: container layers and shm, storage bind mounts, credentials.
  local bad
  bad=$(grep -E '^/var/lib/docker/.|^/var/lib/containers/storage/.|^/run/credentials/|^/run/netns|/userdata/shm$|/merged$' "disks-$l.txt")
  [[ -z $bad ]] && pass "$l host report: no container layers, storage mounts or credentials" ||
    fail "$l host report lists: $(echo $bad)"
  # Each device once.
  local dup
  dup=$(jq -r '.disks[]? | .device' "$rep" | grep '^/' | sort | uniq -d)
  [[ -z $dup ]] && pass "$l host report: each device once" || fail "$l host report: devices listed twice: $(echo $dup)"
  # Every reported disk as df shows it: size exact, used within 1 MiB (the guest writes logs)
  # but on the share.
  local mp size used dsize dused ok=0
  grep -qx / "disks-$l.txt" || { fail "$l host report: no / disk"; ok=1; }
  while read -r mp size used; do
    read -r dsize dused < <(awk -v m="$mp" '$5 == m {print $3, $4}' "df-$l.txt")
    if [[ -z $dsize ]]; then
      fail "$l host report: $mp is not in df"
      ok=1
    # /share is the test's 9p channel: the machine's own disk, which other work keeps writing.
    elif [[ $size != "$dsize" ]] || { [[ $mp != /share ]] && ! near "$used" "$dused" 1048576 0; }; then
      fail "$l host report: $mp total $size used $used, df $dsize $dused"
      ok=1
    fi
  done < <(jq -r '.disks[]? | "\(.mountpoint) \(.totalBytes // 0) \(.usedBytes // 0)"' "$rep")
  ((ok)) || pass "$l host report: $(wc -l <"disks-$l.txt") disks as df shows them: $(paste -sd' ' "disks-$l.txt")"
  # Memory: the total exact; used within 64 MiB of free's (moving, and the report is up to one
  # interval older).
  local mt mu ft fu
  mt=$(jq -r '.metrics.memory.totalBytes // 0' "$rep")
  mu=$(jq -r '.metrics.memory.usedBytes // 0' "$rep")
  read -r ft fu < <(free -b | awk '/^Mem:/ {print $2, $3}')
  [[ $mt == "$ft" ]] && pass "$l host report: memory total $mt = free's" || fail "$l host report: memory total $mt, free $ft"
  near "$mu" "$fu" 67108864 0 && pass "$l host report: memory used $mu ~ free's $fu" || fail "$l host report: memory used $mu, free $fu"
}
host_check reports/host-host.json agent
[[ -f reports/host-image.json ]] && host_check reports/host-image.json image
kill "${APIDS[@]}" 2>/dev/null
stamp "done: $PASSES passed, $FAILS failed"
((FAILS == 0))
