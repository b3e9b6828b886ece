#!/usr/bin/env python3
"""The local API against `python3 -m http.server` serving the same bytes.

  serve_bench.py BIN_DIR                 connection cost and 100 concurrent replays
  serve_bench.py BIN_DIR --time-wait N   connection cost with N TIME_WAIT sockets on
                                         the machine (run inside `unshare -rn`)

Connection cost: fresh connections one after another, each fetching the
interface page (the same file from both servers). Replays: a finished run's
replay body fetched by 100 clients at once; the anchor serves those bytes as a
file. Runs alternate between the two servers; prints each ratio (ours ÷
anchor, min and median of 3 runs). Never asserts on speed.
"""

import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 3
# `python3 -m http.server` itself, with a listen backlog that admits 100
# clients at once (its default of 5 drops connections and stalls the run).
ANCHOR = """
import functools, http.server, sys
http.server.ThreadingHTTPServer.request_queue_size = 128
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
"""
CONNECTIONS = 300
CONCURRENT = 100


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, deadline=20.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def request(port, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request(method, path, body=body, headers=headers or {})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response, data


def sign_in(port):
    redirect = "http://localhost:4747/callback"
    _, body = request(port, "GET", "/auth/authorize-url?redirect_uri="
                      + urllib.parse.quote(redirect, safe="") + "&state=bench&screen_hint=sign-in")
    url = urllib.parse.urlsplit(json.loads(body)["url"])
    _, page = request(port, "GET", url.path + "?" + url.query)
    login_request = re.search(rb'name="request" value="([0-9a-f]+)"', page).group(1).decode()
    response, _ = request(port, "POST", "/auth/login",
                          f"request={login_request}&email=bench%40example.com",
                          {"Content-Type": "application/x-www-form-urlencoded"})
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(response.getheader("location")).query)["code"][0]
    _, token = request(port, "POST", "/auth/token", json.dumps({"code": code}),
                       {"Content-Type": "application/json"})
    return json.loads(token)["accessToken"]


def finished_run(port, token):
    body = json.dumps({"message": "Explain the replay loop.", "model": "demo",
                       "anonymous": False, "idempotencyKey": "bench-1"})
    response, _ = request(port, "POST", "/chat", body, {
        "Authorization": f"Bearer {token}", "Content-Type": "application/json",
        "Idempotency-Key": "bench-1"})
    run_id = response.getheader("x-run-id")
    if not run_id:
        raise SystemExit(f"no run from POST /chat ({response.status})")
    return run_id


def connection_cost(port, path):
    """Seconds per fresh connection fetching `path`."""
    began = time.perf_counter()
    for _ in range(CONNECTIONS):
        response, _ = request(port, "GET", path)
        if response.status != 200:
            raise SystemExit(f"GET {path} answered {response.status}")
    return (time.perf_counter() - began) / CONNECTIONS


def concurrent_fetches(port, path, headers):
    """Wall seconds for CONCURRENT clients fetching `path` at once."""
    gate = threading.Barrier(CONCURRENT + 1)
    sizes = []

    def client():
        gate.wait()
        _, data = request(port, "GET", path, headers=headers)
        sizes.append(len(data))

    threads = [threading.Thread(target=client) for _ in range(CONCURRENT)]
    for thread in threads:
        thread.start()
    gate.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - began
    if len(set(sizes)) != 1:
        raise SystemExit(f"replays differ in length: {sorted(set(sizes))}")
    return elapsed


def time_wait_sockets():
    with open("/proc/net/tcp") as table:
        return sum(1 for line in table if line.split()[3:4] == ["06"])


def fill_time_wait(count):
    """Leaves about `count` sockets in TIME_WAIT: the accepting side closes first.
    Loopback reuses some ports' TIME_WAIT entries, so it goes on in rounds."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(512)
    port = listener.getsockname()[1]
    for _ in range(40):
        if time_wait_sockets() >= count:
            break
        for _ in range(1000):
            client = socket.create_connection(("127.0.0.1", port))
            accepted, _ = listener.accept()
            accepted.close()
            client.close()
    listener.close()
    return time_wait_sockets()


def report(name, ours, anchor, goal, unit="ms", scale=1000.0):
    ratios = [a / b for a, b in zip(ours, anchor)]
    print(f"  {name:<46} ours {statistics.median(ours) * scale:8.2f} {unit}  "
          f"anchor {statistics.median(anchor) * scale:8.2f} {unit}  "
          f"ratio min {min(ratios):.2f}x median {statistics.median(ratios):.2f}x (goal <= {goal}x)")


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
    time_wait = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--time-wait" else 0
    if time_wait:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="lumenary-bench-")
    processes = []
    try:
        data_dir = os.path.join(work, "data")
        anchor_dir = os.path.join(work, "anchor")
        os.makedirs(anchor_dir)
        static_dir = os.path.join(ROOT, "interface", "dist")
        shutil.copy(os.path.join(static_dir, "index.html"), anchor_dir)
        ours_port, anchor_port = free_port(), free_port()
        environment = dict(os.environ, HOME=work)
        processes.append(subprocess.Popen(
            [os.path.join(bin_dir, "lumenary"), "serve", "--port", str(ours_port),
             "--data-dir", data_dir, "--static-dir", static_dir, "--token-delay-ms", "0",
             "--log-level", "error"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment))
        processes.append(subprocess.Popen(
            [sys.executable, "-c", ANCHOR, str(anchor_port), anchor_dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment))
        wait_for_port(ours_port)
        wait_for_port(anchor_port)

        if time_wait:
            sockets = fill_time_wait(time_wait)
            print(f"\nLocal API ÷ python3 -m http.server, {sockets} TIME_WAIT sockets in a private "
                  f"network namespace (min and median of {RUNS} alternated runs)")
            ours, anchor = [], []
            for _ in range(RUNS):
                ours.append(connection_cost(ours_port, "/index.html"))
                anchor.append(connection_cost(anchor_port, "/index.html"))
            report(f"connection cost ({CONNECTIONS} fresh connections)", ours, anchor, 1.5)
            return

        token = sign_in(ours_port)
        run_id = finished_run(ours_port, token)
        replay_path = f"/runs/{run_id}/events?after_seq=0"
        auth = {"Authorization": f"Bearer {token}"}
        _, replay = request(ours_port, "GET", replay_path, headers=auth)
        with open(os.path.join(anchor_dir, "replay"), "wb") as out:
            out.write(replay)

        print(f"\nLocal API ÷ python3 -m http.server on the same bytes "
              f"(min and median of {RUNS} alternated runs)")
        ours, anchor = [], []
        for _ in range(RUNS):
            ours.append(connection_cost(ours_port, "/index.html"))
            anchor.append(connection_cost(anchor_port, "/index.html"))
        report(f"connection cost ({CONNECTIONS} fresh connections)", ours, anchor, 1.5)
        ours, anchor = [], []
        for _ in range(RUNS):
            ours.append(concurrent_fetches(ours_port, replay_path, auth))
            anchor.append(concurrent_fetches(anchor_port, "/replay", {}))
        report(f"{CONCURRENT} concurrent replays ({len(replay):,} bytes each)", ours, anchor, 2)
    finally:
        for process in processes:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
