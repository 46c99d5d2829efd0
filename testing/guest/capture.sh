#!/bin/bash
# A guest job (scripts/guest exec <suite> <dir> testing/guest/capture.sh): records what this
# guest's kernel and engines write for a few containers, raw, into /share/out/capture/.
set -u
O=/share/out/capture
mkdir -p "$O"
exec 2>"$O/stderr.log"
cd "$O" || exit 1
run() { echo "+ $*" >>"$O/commands.log"; "$@"; }

{
  uname -a; stat -fc %T /sys/fs/cgroup; cat /sys/fs/cgroup/cgroup.controllers
  cat /etc/os-release | grep PRETTY; nproc; free -b
  docker version 2>&1; podman version 2>&1; crun --version 2>&1; runc --version 2>&1
  systemctl is-system-running; systemctl --failed --no-legend
} >system.txt 2>&1

for _ in $(seq 120); do docker info >/dev/null 2>&1 && break; sleep 1; done
systemctl start podman.socket
mkdir -p /tmp/img/bin && cp /bin/busybox /tmp/img/busybox && ln -sf /busybox /tmp/img/bin/sh
tar -C /tmp/img -cf /tmp/bb.tar busybox bin
run docker import /tmp/bb.tar bb:1 >/dev/null
run podman import /tmp/bb.tar bb:1 >/dev/null
docker info >docker-info.txt 2>&1; podman info >podman-info.txt 2>&1

HOLD='x=$(/busybox head -c 67108864 /dev/zero | /busybox tr "\0" a); echo held; while :; do /busybox sleep 100000; done'
CACHE='/busybox dd if=/dev/zero of=/f bs=1M count=50 2>/dev/null; /busybox cat /f >/dev/null; echo filled; exec /busybox sleep 100000'
DIO='/busybox dd if=/dev/zero of=/d/f bs=64k count=32 oflag=direct && /busybox dd if=/d/f of=/dev/null bs=64k iflag=direct && echo done; exec /busybox sleep 100000'
LIM='x=$(/busybox head -c 16777216 /dev/zero | /busybox tr "\0" a); echo held; while :; do /busybox sleep 100000; done'
for E in docker podman; do
  img=bb:1
  [[ $E == podman ]] && img=localhost/bb:1
  mkdir -p /srv/dio-$E
  R="--network none"
  [[ $E == docker ]] && R+=" --pull never"
  run $E run -d $R --name spin $img /busybox sh -c 'while :; do :; done'
  run $E run -d $R --name hold $img /busybox sh -c "$HOLD"
  run $E run -d $R --name cache $img /busybox sh -c "$CACHE"
  run $E run -d $R --name dio -v /srv/dio-$E:/d $img /busybox sh -c "$DIO"
  run $E run -d $R --name lim --memory 64m $img /busybox sh -c "$LIM"
done
# Podman's other layouts: runc with the systemd manager, crun and runc with cgroupfs.
run podman run -d --network none --name lim-runc --runtime runc --memory 64m localhost/bb:1 /busybox sleep 100000
run podman --cgroup-manager cgroupfs run -d --network none --name lim-cgfs --memory 64m localhost/bb:1 /busybox sleep 100000
run podman --cgroup-manager cgroupfs --runtime runc run -d --network none --name lim-cgfs-runc --memory 64m localhost/bb:1 /busybox sleep 100000
sleep 20

DS=/run/docker.sock PS=/run/podman/podman.sock
for E in docker podman; do
  S=$DS img=bb:1
  [[ $E == podman ]] && S=$PS img=localhost/bb:1
  names="spin hold cache dio lim"
  [[ $E == podman ]] && names+=" lim-runc lim-cgfs lim-cgfs-runc"
  for n in $names; do
    d=$O/$E/$n
    mkdir -p "$d"
    $E logs $n >"$d/logs.txt" 2>&1
    id=$($E inspect -f '{{.Id}}' $n)
    pid=$($E inspect -f '{{.State.Pid}}' $n)
    echo "$id" >"$d/id"; echo "$pid" >"$d/pid"
    curl -s --unix-socket $S "http://d/containers/$id/json" >"$d/inspect-api.json"
    curl -s --max-time 20 --unix-socket $S "http://d/containers/$id/stats?stream=false" >"$d/stats-api.json"
    [[ $E == podman ]] && curl -s --max-time 20 --unix-socket $S "http://d/v4.0.0/libpod/containers/stats?containers=$id&stream=false" >"$d/stats-libpod.json"
    cat /proc/$pid/cgroup >"$d/proc-pid-cgroup"
    rel=$(sed -n 's/^0:://p' /proc/$pid/cgroup)
    echo "$rel" >"$d/cgroup-path"
    # Every folder from the process's own up to the one naming the ID, and everything below it.
    top=$rel
    while [[ -n "$top" && "$top" != / && "$(basename "$top")" != *"$id"* ]]; do top=$(dirname "$top"); done
    [[ "$(basename "$top")" == *"$id"* ]] || top=$rel
    (cd /sys/fs/cgroup && find ".$top" -type d) | while read -r f; do
      mkdir -p "$d/cgroup/$f"
      for k in memory.current memory.max memory.stat memory.peak memory.swap.current cpu.stat cpu.max io.stat pids.current pids.max cgroup.procs cgroup.type cgroup.controllers cgroup.subtree_control; do
        [[ -e /sys/fs/cgroup/$f/$k ]] && cat "/sys/fs/cgroup/$f/$k" >"$d/cgroup/$f/$k"
      done
    done
    # The same process seen from a container with a private cgroup namespace (the default on v2).
    $E run --rm --network none --pid host --cgroupns private $img /busybox cat /proc/$pid/cgroup >"$d/proc-pid-cgroup.from-private-cgroupns" 2>&1
  done
  $E stats --no-stream >"$O/$E/stats-cli.txt" 2>&1
  $E stats --no-stream --format '{{json .}}' >"$O/$E/stats-cli.jsonl" 2>&1
  $E ps -a --no-trunc >"$O/$E/ps.txt" 2>&1
  # A private cgroup namespace container with the host root: its own view and another's.
  pid=$(cat "$O/$E/lim/pid")
  $E run --rm --network none --cgroupns private -v /:/host:ro $img /busybox sh -c \
    "echo '# /proc/self/cgroup'; cat /proc/self/cgroup; echo '# /host/proc/$pid/cgroup'; cat /host/proc/$pid/cgroup; echo '# /proc/self/mountinfo'; cat /proc/self/mountinfo; echo '# ls /host/sys/fs/cgroup'; ls /host/sys/fs/cgroup; echo '# ls /sys/fs/cgroup'; ls /sys/fs/cgroup" \
    >"$O/$E/private-cgroupns-host-root.txt" 2>&1
done
(cd /sys/fs/cgroup && find . -maxdepth 3 -type d) >cgroup-tree.txt
cat /proc/self/mountinfo >mountinfo.txt
cat /proc/mounts >mounts.txt
cat /proc/meminfo >meminfo.txt
cat /proc/stat >stat.txt
df -B1 >df.txt 2>&1; df -a -B1 >df-a.txt 2>&1; free -b >free.txt
cat /proc/diskstats >diskstats.txt
findmnt -l >findmnt.txt 2>&1
ls /run/credentials >run-credentials.txt 2>&1

# The agent, both sources, both engines, a few passes; the receiver keeps the last reports.
if [[ -x /share/bin/movra-agent ]]; then
  A=$O/agent
  mkdir -p "$A/reports"
  LD_LIBRARY_PATH=/share/bin/lib /share/bin/movra-receiver --token t --port 7655 --save-dir "$A/reports" >"$A/receiver.log" 2>&1 &
  sleep 2
  pids=()
  for E in docker podman; do
    S=$DS
    [[ $E == podman ]] && S=$PS
    for src in cgroup engine; do
      en=false
      [[ $E$src == dockercgroup ]] && en=true
      DOCKER_HOST=unix://$S /share/bin/movra-agent -url http://127.0.0.1:7655 -token t -interval 10s \
        -hostname "$E-$src" -enable-host=$en -enable-docker=true -docker-stats-source $src -log-level debug \
        >"$A/agent-$E-$src.log" 2>&1 &
      pids+=($!)
    done
  done
  sleep 45
  for E in docker podman; do $E stats --no-stream >"$A/stats-cli-$E.txt" 2>&1; done
  kill "${pids[@]}"
  sleep 1
fi
echo captured
