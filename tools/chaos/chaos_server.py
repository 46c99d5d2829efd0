#!/usr/bin/env python3
"""A misbehaving report server for the soak test (standard library only).

Answers the agent's host report, container-host report and acknowledgement endpoints with
random behaviour: 5xx, connection resets, hangs past the agent's 15 s exchange limit, trickling
bodies, huge streamed bodies, garbage JSON, redirects (same host, another host, loops), valid
replies with unsupported commands and, when switched on, stop commands and removed-host
refusals. Listens on a loopback address only, and stops by itself after --max-seconds.

The first requests of each endpoint walk through every behaviour once (a "tour"), so that the
agent's high-water marks (buffers, connection pool) are reached during the soak's warm-up.

Control (for the soak script, never called by the agent):
  GET /_chaos/stats                  counts per endpoint and behaviour, token leaks, as JSON
  GET /_chaos/mode?docker=M&host=M   M: chaos (default), calm (always 200, empty), stop (every
                                     reply carries a stop command), removed (every reply is a
                                     removed-host refusal)
"""

import argparse
import json
import os
import random
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST_PATH = "/api/agents/host/report"
DOCKER_PATH = "/api/agents/docker/report"
ACK_PREFIX = "/api/agents/docker/commands/"
HANG_SECONDS = 20.0  # past the agent's 15 s limit per exchange
HUGE_BYTES = 200 * 1024 * 1024

# name -> weight in chaos mode. "stop" and "removed" are served only in their own modes.
BEHAVIOURS = {
    "ok-empty": 10,
    "ok-json": 10,
    "ok-unsupported-command": 8,
    "status-500": 6,
    "status-502-html": 3,
    "status-503-empty": 3,
    "status-400-json": 3,
    "reset-before-reply": 5,
    "reset-mid-body": 4,
    "hang": 2,
    "trickle-past-limit": 2,
    "trickle-short": 3,
    "huge-body": 2,
    "huge-error-body": 1,
    "garbage-bytes": 4,
    "garbage-truncated-json": 3,
    "garbage-wrong-types": 3,
    "garbage-deep-nesting": 2,
    "redirect-same-host": 4,
    "redirect-other-host": 4,
    "redirect-303-get": 2,
    "redirect-loop": 1,
    "stop": 0,
    "removed": 0,
}
# Behaviours that only make sense on the container-host endpoint.
DOCKER_ONLY = {"ok-unsupported-command", "stop", "removed"}
MODES = ("chaos", "calm", "stop", "removed")


class State:
    def __init__(self, seed):
        self.lock = threading.Lock()
        self.rng = random.Random(seed)
        self.mode = {"host": "chaos", "docker": "chaos"}
        self.tour = {"host": [], "docker": []}
        for ep in ("host", "docker"):
            names = [b for b in BEHAVIOURS if b not in ("stop", "removed")]
            if ep == "host":
                names = [b for b in names if b not in DOCKER_ONLY]
            self.tour[ep] = names
        self.counts = {}  # "endpoint behaviour" -> n
        self.requests = {"host": 0, "docker": 0, "ack": 0, "other": 0}
        self.token_leaks = 0  # token headers seen by the "other host"
        self.other_host_requests = 0
        self.missing_token = 0  # report requests on the main host without both token headers
        self.command_seq = 0
        self.closing = threading.Event()

    def pick(self, ep):
        with self.lock:
            self.requests[ep] += 1
            mode = self.mode[ep]
            if mode == "calm":
                name = "ok-empty"
            elif mode in ("stop", "removed"):
                name = mode
            elif self.tour[ep]:
                name = self.tour[ep].pop(0)
            else:
                names = [b for b in BEHAVIOURS
                         if b not in ("stop", "removed") and (ep == "docker" or b not in DOCKER_ONLY)]
                name = self.rng.choices(names, [BEHAVIOURS[n] for n in names])[0]
            key = f"{ep} {name}"
            self.counts[key] = self.counts.get(key, 0) + 1
            self.command_seq += 1
            return name, self.command_seq, self.rng.random()

    def count(self, key):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1

    def snapshot(self):
        with self.lock:
            return {
                "mode": dict(self.mode),
                "tourLeft": {ep: len(t) for ep, t in self.tour.items()},
                "requests": dict(self.requests),
                "counts": dict(sorted(self.counts.items())),
                "tokenLeaks": self.token_leaks,
                "otherHostRequests": self.other_host_requests,
                "missingToken": self.missing_token,
            }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "chaos"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet; the soak reads /_chaos/stats
        pass

    # --- plumbing -------------------------------------------------------------------------

    def read_body(self):
        te = self.headers.get("Transfer-Encoding", "").lower()
        if "chunked" in te:
            data = b""
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline(1024)
                    return data
                data += self.rfile.read(size)
                self.rfile.readline(1024)
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def reply(self, code, body=b"", ctype="application/json", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def reset(self):
        # SO_LINGER {on, 0}: close sends RST instead of FIN.
        try:
            self.wfile.flush()
        except OSError:
            pass
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def sleep(self, seconds):
        return not self.server.state.closing.wait(seconds)

    def base_url(self, other=False):
        host = self.server.other_host if other else self.server.main_host
        return f"http://{host}:{self.server.server_port}"

    # --- dispatch -------------------------------------------------------------------------

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path)
        if path.path.startswith("/loop/"):
            return self.loop_hop()
        if path.path == "/_chaos/stats":
            return self.reply(200, json.dumps(self.server.state.snapshot()).encode())
        if path.path == "/_chaos/mode":
            q = urllib.parse.parse_qs(path.query)
            st = self.server.state
            with st.lock:
                for ep in ("host", "docker"):
                    if ep in q and q[ep][0] in MODES:
                        st.mode[ep] = q[ep][0]
            return self.reply(200, json.dumps(st.snapshot()).encode())
        self.server.state.count("other GET " + path.path.split("?")[0][:60])
        return self.reply(405, b'{"error":"method not allowed"}')

    def do_POST(self):
        st = self.server.state
        body = self.read_body()
        if self.path.startswith("/loop/"):
            return self.loop_hop()
        on_other = self.connection.getsockname()[0] == self.server.other_host
        has_token = "X-API-Token" in self.headers or "Authorization" in self.headers
        if on_other:
            with st.lock:
                st.other_host_requests += 1
                if has_token:
                    st.token_leaks += 1
        path = self.path.split("?")[0]
        if path == HOST_PATH:
            ep = "host"
        elif path == DOCKER_PATH:
            ep = "docker"
        elif path.startswith(ACK_PREFIX) and path.endswith("/ack"):
            return self.ack()
        else:
            st.count("other POST " + path[:60])
            return self.reply(404, b'{"error":"not found"}')
        if not on_other and not (
            "X-API-Token" in self.headers and "Authorization" in self.headers
        ):
            with st.lock:
                st.missing_token += 1
        if ep == "docker" and body:
            try:
                json.loads(body)
            except ValueError:
                st.count("docker bad-report-json")
        name, seq, r = st.pick(ep)
        getattr(self, "b_" + name.replace("-", "_"))(seq, r)

    def loop_hop(self):
        self.server.state.count("loop hop")
        self.reply(302, b"", extra=[("Location", self.base_url() + self.path)])

    def ack(self):
        st = self.server.state
        with st.lock:
            st.requests["ack"] += 1
            ok = st.rng.random() < 0.8
        st.count("ack " + ("ok" if ok else "500"))
        if ok:
            return self.reply(200, b'{"success":true}')
        return self.reply(500, b'{"error":"ack store unavailable"}')

    # --- behaviours -----------------------------------------------------------------------

    def b_ok_empty(self, seq, r):
        self.reply(200)

    def b_ok_json(self, seq, r):
        self.reply(200, b'{"success":true}')

    def b_ok_unsupported_command(self, seq, r):
        kind = ["restart", "update", "", "STOPP", "\u00e9t\u00e9"][seq % 5]
        cmds = [{"id": f"c{seq}", "type": kind, "payload": {"x": [1, {"y": None}]}}]
        self.reply(200, json.dumps({"success": True, "commands": cmds}).encode())

    def b_status_500(self, seq, r):
        self.reply(500, b'{"error":"internal"}')

    def b_status_502_html(self, seq, r):
        self.reply(502, b"<html><body>Bad gateway\r\n\x00\xff</body></html>", "text/html")

    def b_status_503_empty(self, seq, r):
        self.reply(503, b"", extra=[("Retry-After", "1")])

    def b_status_400_json(self, seq, r):
        self.reply(400, b'{"error":"report rejected","code":"invalid_report"}')

    def b_reset_before_reply(self, seq, r):
        self.reset()

    def b_reset_mid_body(self, seq, r):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "4096")
        self.end_headers()
        self.wfile.write(b'{"success":true,"commands":[{"id":"x","ty')
        self.reset()

    def b_hang(self, seq, r):
        self.sleep(HANG_SECONDS)
        self.close_connection = True

    def trickle(self, body, step, declared=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(declared if declared else len(body)))
        self.end_headers()
        try:
            for i in range(len(body)):
                self.wfile.write(body[i : i + 1])
                self.wfile.flush()
                if not self.sleep(step):
                    break
        except OSError:
            pass
        self.close_connection = True

    def b_trickle_past_limit(self, seq, r):
        # 1 byte per 0.5 s of a 400-byte body: 200 s if the agent waited for all of it.
        self.trickle(b'{"success":true,"padding":"' + b"x" * 370 + b'"}', 0.5)

    def b_trickle_short(self, seq, r):
        self.trickle(b'{"success":true}', 0.2)

    def huge(self, code):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(HUGE_BYTES))
        self.end_headers()
        chunk = b'{"success":true,"padding":"' + b"x" * (64 * 1024 - 27)
        chunk = chunk[: 64 * 1024]
        sent = 0
        t0 = time.monotonic()
        try:
            # Bounded in bytes and in time: 200 MiB or 30 s, whichever comes first.
            while sent < HUGE_BYTES and time.monotonic() - t0 < 30:
                self.wfile.write(chunk)
                sent += len(chunk)
                chunk = b"x" * (64 * 1024)
        except OSError:
            pass
        mib = sent >> 20
        bucket = "all 200" if mib >= 200 else "<1" if mib < 1 else "<16" if mib < 16 else ">=16"
        self.server.state.count(f"huge MiB sent before the agent hung up: {bucket}")
        self.close_connection = True

    def b_huge_body(self, seq, r):
        self.huge(200)

    def b_huge_error_body(self, seq, r):
        self.huge(500)

    def b_garbage_bytes(self, seq, r):
        self.reply(200, os.urandom(512 + (seq % 1024)))

    def b_garbage_truncated_json(self, seq, r):
        self.reply(200, b'{"success":true,"commands":[{"id":"c1","type":"restart"},{"id":')

    def b_garbage_wrong_types(self, seq, r):
        bodies = [
            b'{"success":"yes","commands":"stop"}',
            b'{"commands":[1,2,null,"stop"]}',
            b'{"commands":[{"id":7,"type":["stop"]}]}',
            b'{"commands":{"id":"c","type":"stop"}}',
            b"[]",
            b"null",
            b'"stop"',
            b'{"success":true,"commands":[{"id":"c","type":null}]}',
        ]
        self.reply(200, bodies[seq % len(bodies)])

    def b_garbage_deep_nesting(self, seq, r):
        depth = 100000
        self.reply(200, b'{"commands":' + b"[" * depth + b"]" * depth + b"}")

    def redirect(self, code, other):
        loc = self.base_url(other) + self.path
        self.reply(code, b"", extra=[("Location", loc)])

    def b_redirect_same_host(self, seq, r):
        self.redirect(307, False)

    def b_redirect_other_host(self, seq, r):
        self.redirect(308 if r < 0.5 else 307, True)

    def b_redirect_303_get(self, seq, r):
        self.redirect(303, False)

    def b_redirect_loop(self, seq, r):
        # /loop/<n> always redirects to itself: only the agent's redirect limit or its
        # exchange time limit ends it.
        self.reply(302, b"", extra=[("Location", self.base_url() + "/loop/" + str(seq))])

    def b_stop(self, seq, r):
        cmds = [{"id": f"s{seq}", "type": "restart"}, {"id": f"s{seq}", "type": "Stop"}]
        self.reply(200, json.dumps({"success": True, "commands": cmds}).encode())

    def b_removed(self, seq, r):
        body = {"error": "Host Was Removed from Movra", "code": "INVALID_REPORT"}
        self.reply(410 if r < 0.5 else 400, json.dumps(body).encode())


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1", help="main loopback address")
    ap.add_argument("--other-host", default="127.0.0.2", help="the 'other host' of redirects")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--port-file", help="write the chosen port here once listening")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--max-seconds", type=float, default=3600 * 2)
    args = ap.parse_args()
    for h in (args.host, args.other_host):
        if not h.startswith("127."):
            sys.exit("chaos: only loopback addresses (127.0.0.0/8) are served")

    state = State(args.seed)
    signal.signal(signal.SIGTERM, lambda *_: state.closing.set())
    main_srv = Server((args.host, args.port), Handler)
    port = main_srv.server_port
    other_srv = Server((args.other_host, port), Handler)
    for s in (main_srv, other_srv):
        s.state = state
        s.main_host, s.other_host = args.host, args.other_host
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (main_srv, other_srv)]
    for t in threads:
        t.start()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(f"chaos: listening on {args.host}:{port} and {args.other_host}:{port}, seed {args.seed}",
          flush=True)
    try:
        state.closing.wait(args.max_seconds)
    except KeyboardInterrupt:
        pass
    state.closing.set()
    for s in (main_srv, other_srv):
        s.shutdown()
        s.server_close()
    print("chaos: " + json.dumps(state.snapshot()), flush=True)


if __name__ == "__main__":
    main()
