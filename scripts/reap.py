#!/usr/bin/env python3
"""Stops what an engine of the test bed left running in its namespaces (scripts/testbed down).

  scripts/reap.py STATE_DIR          TERM, up to 10 s, then KILL; prints the PIDs left, if any
  scripts/reap.py --list STATE_DIR   only prints the PIDs it would signal, descendants first

STATE_DIR/ns.ids names the engine's mount and network namespaces (two readlink lines). Only the
engine, its helpers (containerd, shims, conmon) and its containers can be in both: nothing else
on this machine joins them. A container's processes are in namespaces of their own but children
of a shim or conmon, so every descendant of those members counts too. The tree is looked at
once, while the parent links still hold; later checks follow each PID by its start time, so a
PID reused meanwhile is never signalled. Exits 1 when processes remain.
"""

import os
import signal
import sys

from lib import wait_until

MAX_DEPTH = 64


def stat(pid):
    """(state, parent PID, start time) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode("ascii", "replace")
    except OSError:
        return None
    rest = data[data.rindex(")") + 2:].split()  # the name in parentheses may hold anything
    return rest[0], int(rest[1]), rest[19]


def started(pid):
    """The process's start time; None once it has ended (a zombie has: only its parent's wait is
    left)."""
    s = stat(pid)
    return s[2] if s and s[0] != "Z" else None


def processes():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def members(state_dir):
    """The PIDs of the processes in both of the engine's namespaces."""
    try:
        with open(os.path.join(state_dir, "ns.ids")) as f:
            mnt, net = f.readline().strip(), f.readline().strip()
    except OSError:
        return set()
    if not (mnt.startswith("mnt:") and net.startswith("net:")):
        return set()
    # A state folder naming the machine's own namespaces (copied, stale, mistaken) would make
    # every process a member, PID 1 included.
    for own in ("1", "self"):
        try:
            if mnt == os.readlink(f"/proc/{own}/ns/mnt") or net == os.readlink(f"/proc/{own}/ns/net"):
                sys.exit(f"reap: {state_dir} names the machine's own namespaces ({mnt}, {net}): refused")
        except OSError:
            pass
    found = set()
    for pid in processes():
        try:
            if (os.readlink(f"/proc/{pid}/ns/mnt") == mnt and
                    os.readlink(f"/proc/{pid}/ns/net") == net):
                found.add(pid)
        except OSError:
            pass
    return found


def tree(state_dir):
    """[(pid, start time or None)]: the members and all their descendants, descendants first."""
    keep = members(state_dir)
    if not keep:
        return []
    stats = {}
    for pid in processes():
        s = stat(pid)
        if s:
            stats[pid] = s
    depth = {}
    for pid in stats:
        q, d = pid, 0
        while q in stats and q not in keep and d < MAX_DEPTH:
            q, d = stats[q][1], d + 1
        if q in keep:
            depth[pid] = d
    order = sorted(depth, key=lambda p: (depth[p], p), reverse=True)
    return [(p, stats[p][2] if stats[p][0] != "Z" else None) for p in order]


def signal_alive(sig, entries):
    """Signals those still running (sig 0: none) and returns their PIDs."""
    alive = []
    for pid, start in entries:
        if start is None or started(pid) != start:
            continue
        if sig:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        alive.append(pid)
    return alive


def thaw(pids):
    """A paused container's processes take no signal until their cgroup is thawed."""
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cgroup") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            _, ctl, rel = line.split(":", 2)
            if ctl == "freezer":
                path, value = f"/sys/fs/cgroup/freezer{rel}/freezer.state", "THAWED"
            elif ctl == "":
                path, value = f"/sys/fs/cgroup{rel}/cgroup.freeze", "0"
            else:
                continue
            if os.access(path, os.W_OK):
                try:
                    with open(path, "w") as f:
                        f.write(value + "\n")
                except OSError:
                    pass


def reap(state_dir):
    entries = tree(state_dir)
    if not entries:
        return []
    print("testbed: stopping what the engine left running in its namespaces: "
          + " ".join(str(p) for p, _ in entries), file=sys.stderr, flush=True)
    signal_alive(signal.SIGTERM, entries)
    wait_until(10, lambda: not signal_alive(0, entries), every=0.2)
    left = signal_alive(signal.SIGKILL, entries)
    if left:
        thaw(left)
        wait_until(1, lambda: False, every=1)
    return signal_alive(0, entries)


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--list":
        print(" ".join(str(p) for p, _ in tree(args[1])))
        return 0
    if len(args) != 1:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    left = reap(args[0])
    if left:
        print(" ".join(str(p) for p in left))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
