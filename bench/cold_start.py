#!/usr/bin/env python3
"""Cold start to first painted text: the desktop shell against a bare WebKitGTK
window loading an inline page (bench/bare_webkit.c), both under a private Xvfb
and session bus, alternated.

  cold_start.py BIN_DIR

Both pages report their first painted text (text in the page, then two
animation frames) with a request to a listener this script runs; the time is
exec → that request. The shell's report is sent by its test script, which runs
once the page has loaded, so its figure is an upper bound. Prints the ratio
(shell ÷ anchor, min and median of 3 runs); never asserts on speed.
"""

import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 3

# Waits for visible text, then two frames (the text is on screen), then reports.
REPORT_SCRIPT = """(function wait() {
  if (document.body && document.body.innerText.trim() !== "") {
    requestAnimationFrame(() => requestAnimationFrame(() =>
      fetch(window.__LUMENARY_TEST_API_ORIGIN__ + "/painted", { method: "POST" })));
  } else {
    requestAnimationFrame(wait);
  }
})();"""


class Listener(http.server.BaseHTTPRequestHandler):
    painted = threading.Event()
    painted_at = 0.0

    def do_POST(self):
        if self.path.startswith("/painted") and not Listener.painted.is_set():
            Listener.painted_at = time.perf_counter()
            Listener.painted.set()
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def do_GET(self):
        # Stands in for the local API: the first screen needs no answer.
        self.send_response(503)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *_):
        pass


def free_display():
    for number in range(90, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(
                f"/tmp/.X{number}-lock"):
            return f":{number}"
    raise SystemExit("no free X display number")


def start_once(command, environment):
    Listener.painted.clear()
    began = time.perf_counter()
    process = subprocess.Popen(["dbus-run-session", "--", *command], env=environment,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        if not Listener.painted.wait(90):
            raise SystemExit(f"no painted text from {command[0]} within 90 s")
        return Listener.painted_at - began
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
    work = tempfile.mkdtemp(prefix="lumenary-cold-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Listener)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        anchor = os.path.join(work, "bare_webkit")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkitgtk-6.0", "gtk4"],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", anchor, os.path.join(ROOT, "bench", "bare_webkit.c"),
                        *flags], check=True)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"):
                break
            time.sleep(0.05)
        home = os.path.join(work, "home")
        os.makedirs(home)
        common = dict(os.environ, DISPLAY=display, HOME=home,
                      XDG_CONFIG_HOME=os.path.join(home, ".config"),
                      XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                      XDG_CACHE_HOME=os.path.join(home, ".cache"),
                      XDG_STATE_HOME=os.path.join(home, ".local", "state"),
                      GSK_RENDERER="cairo", WEBKIT_DISABLE_DMABUF_RENDERER="1")
        shell_environment = dict(common, LUMENARY_TEST_MODE="1", LUMENARY_TEST_API_ORIGIN=origin,
                                 LUMENARY_TEST_SCRIPT=REPORT_SCRIPT, LUMENARY_URL_OPENER="true")
        ours, bare = [], []
        # One unmeasured start of each warms the disk cache alike.
        start_once([os.path.join(bin_dir, "lumenary-desktop")], shell_environment)
        start_once([anchor, origin + "/"], common)
        for _ in range(RUNS):
            ours.append(start_once([os.path.join(bin_dir, "lumenary-desktop")], shell_environment))
            bare.append(start_once([anchor, origin + "/"], common))
        ratios = [a / b for a, b in zip(ours, bare)]
        print(f"\nCold start to first painted text under Xvfb (min and median of {RUNS} "
              f"alternated runs)")
        print(f"  shell ÷ bare WebKitGTK window     ours {statistics.median(ours) * 1000:8.0f} ms  "
              f"anchor {statistics.median(bare) * 1000:8.0f} ms  ratio min {min(ratios):.2f}x "
              f"median {statistics.median(ratios):.2f}x (goal <= 1.15x)")
    finally:
        xvfb.terminate()
        xvfb.wait()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
