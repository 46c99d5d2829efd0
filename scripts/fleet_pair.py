#!/usr/bin/env python3
"""The host facts of scripts/test-fleet: what must be the same wherever the agent runs on one
machine, and the pairing of a node's reports with the native agent's.

  scripts/fleet_pair.py facts < REPORT
      prints the report's facts (machine ID, os-release, kernel, disks) as sorted compact JSON
  scripts/fleet_pair.py pair REQUESTS NODE_ID NATIVE_ID
      pairs each native host report, in order, with the node's host report nearest in time (the
      earlier on a tie); at the first pair whose facts agree prints the node's report and the
      native one, a line each, and exits 0. With none it prints the node's last report and exits 1.

REQUESTS is the receiver's request log (one JSON object a line, the body as a string). Other work
on this machine mounts and unmounts meanwhile, so one agreeing pair is enough; a real difference
(a container's own mount, a missing host mount) shows in every pair.
"""

import json
import sys
from datetime import datetime

HOST_REPORT = "/api/agents/host/report"


def facts(report):
    host = report.get("host") or {}
    disks = report.get("disks")
    disks = [{"mountpoint": d.get("mountpoint"), "totalBytes": d.get("totalBytes")}
             for d in (disks if isinstance(disks, list) else []) if isinstance(d, dict)]
    disks.sort(key=lambda d: (d["mountpoint"] is not None, d["mountpoint"] or ""))
    return {"machineId": host.get("machineId"), "platform": host.get("platform"),
            "osName": host.get("osName"), "osVersion": host.get("osVersion"),
            "kernel": host.get("kernelVersion"), "disks": disks}


def dump(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def reports(requests, path, agent_id):
    """Every body posted to path by that agent, in order; a body that is no JSON is left out."""
    out = []
    with open(requests) as f:
        for line in f:
            try:
                req = json.loads(line)
                if req.get("path") != path:
                    continue
                body = json.loads(req["body"])
            except (ValueError, KeyError, TypeError, AttributeError):
                continue
            if isinstance(body, dict) and (body.get("agent") or {}).get("id") == agent_id:
                out.append(body)
    return out


def epoch(report):
    """The report's timestamp in whole seconds."""
    return int(datetime.fromisoformat(report["timestamp"]).timestamp())


def pair(requests, node_id, native_id):
    node = [(epoch(r), r) for r in reports(requests, HOST_REPORT, node_id)]
    for nat in reports(requests, HOST_REPORT, native_id):
        if not node:
            break
        nt = epoch(nat)
        best = min(node, key=lambda e: abs(e[0] - nt))[1]  # min keeps the first of equals
        if facts(best) == facts(nat):
            return best, nat
    return (node[-1][1] if node else None), None


def main():
    args = sys.argv[1:]
    if args == ["facts"]:
        print(dump(facts(json.load(sys.stdin))))
        return 0
    if len(args) == 4 and args[0] == "pair":
        report, native = pair(*args[1:])
        print(json.dumps(report, ensure_ascii=False) if report is not None else "")
        if native is None:
            return 1
        print(json.dumps(native, ensure_ascii=False))
        return 0
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
