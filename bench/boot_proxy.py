#!/usr/bin/env python3
"""An EC2 endpoint whose instances take time to boot: a proxy on 127.0.0.1 in
front of moto's server, which itself shows a new instance running at once.

  python bench/boot_proxy.py UPSTREAM_URL MIN_SECONDS MAX_SECONDS

Each instance that RunInstances launches gets a boot time drawn uniformly from
[MIN_SECONDS, MAX_SECONDS]; until it has passed, DescribeInstances shows the
instance `pending`.  The proxy notes when it first showed each instance
running: GET /boot-proxy/report answers, per instance id, the launch time, the
boot time and that moment, all in seconds on the proxy's monotonic clock, so
lateness = shown_running - (launched + boot).  It prints its URL once it
listens and stops on SIGTERM.
"""

import http.server
import json
import random
import re
import signal
import sys
import threading
import time
import urllib.error
import urllib.request

RUNNING = re.compile(rb"(<instanceId>(i-[0-9a-f]+)</instanceId><imageId>[^<]*</imageId>"
                     rb"<instanceState><code>)16(</code><name>)running(</name>)")
LAUNCHED = re.compile(rb"<instanceId>(i-[0-9a-f]+)</instanceId>")


def serve(upstream, low, high):
    lock = threading.Lock()
    instances = {}
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path == "/boot-proxy/report":
                with lock:
                    self.answer(200, {"Content-Type": "application/json"},
                                json.dumps(instances).encode())
            else:
                self.forward(b"")

        def do_POST(self):
            self.forward(self.rfile.read(int(self.headers.get("Content-Length", 0))))

        def forward(self, body):
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            request = urllib.request.Request(upstream + self.path, data=body or None,
                                             headers=headers, method=self.command)
            try:
                with opener.open(request, timeout=60) as response:
                    status, answer_headers, answer = response.status, response.headers, response.read()
            except urllib.error.HTTPError as refusal:
                status, answer_headers, answer = refusal.code, refusal.headers, refusal.read()
            if b"Action=RunInstances" in body and status == 200:
                now = time.monotonic()
                with lock:
                    for found in LAUNCHED.finditer(answer):
                        instances[found.group(1).decode()] = {
                            "launched": now, "boot": random.uniform(low, high), "shown_running": None}
            elif b"Action=DescribeInstances" in body and status == 200:
                answer = RUNNING.sub(self.booting, answer)
            kept = {k: v for k, v in answer_headers.items()
                    if k.lower() not in ("content-length", "transfer-encoding", "connection", "server", "date")}
            self.answer(status, kept, answer)

        def booting(self, found):
            now = time.monotonic()
            with lock:
                entry = instances.get(found.group(2).decode())
                if entry is not None and now < entry["launched"] + entry["boot"]:
                    return found.group(1) + b"0" + found.group(3) + b"pending" + found.group(4)
                if entry is not None and entry["shown_running"] is None:
                    entry["shown_running"] = now
            return found.group(0)

        def answer(self, status, headers, body):
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    serve(sys.argv[1], float(sys.argv[2]), float(sys.argv[3]))
