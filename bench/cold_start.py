#!/usr/bin/env python3
"""Cold start: the desktop shell against a bare WebKitGTK window loading an
inline page (bench/bare_webkit.c), both under a private Xvfb and session bus,
alternated.

  cold_start.py BIN_DIR

"First painted text" is the engine's own first contentful paint (the Paint
Timing entry "first-contentful-paint": the first frame drawn with text in
it), reported by each page with how long ago it was, so the time is exec →
that paint however late the report runs. For the shell that text is the
start-up screen ("Opening Lumenary…", static in index.html); the time to the
interactive sign-in screen (its "Sign in" button first in a drawn frame) is
printed too, against the same anchor. Prints the ratios (shell ÷ anchor, min
and median of 3 runs); never asserts on speed.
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
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 3

# Reports the first contentful paint and the first frame with the sign-in
# button, each with how many milliseconds ago it happened. An engine without
# the paint entry reports the first frame with visible text instead.
REPORT_SCRIPT = """(function () {
  const report = (kind, at) => fetch(window.__LUMENARY_TEST_API_ORIGIN__ + "/painted?kind=" +
    kind + "&ago=" + (performance.now() - at), { method: "POST" });
  let first = false;
  let signIn = false;
  let textSeen = 0;
  (function frame(now) {
    if (!first) {
      const paint = performance.getEntriesByName("first-contentful-paint")[0];
      if (!textSeen && document.body && document.body.innerText.trim() !== "") textSeen = now;
      if (paint || (textSeen && now - textSeen > 100)) {
        first = true;
        report("first", paint ? paint.startTime : textSeen);
      }
    }
    if (!signIn && [...document.querySelectorAll("button")].some(
        (button) => button.textContent.trim() === "Sign in")) {
      signIn = true;
      report("signin", now);
    }
    if (!first || !signIn) requestAnimationFrame(frame);
  })(performance.now());
})();"""


class Listener(http.server.BaseHTTPRequestHandler):
    lock = threading.Lock()
    expected = set()
    events = {}
    done = threading.Event()

    def do_POST(self):
        received = time.perf_counter()
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        kind = query.get("kind", [""])[0]
        if self.path.startswith("/painted?"):
            with Listener.lock:
                if kind in Listener.expected and kind not in Listener.events:
                    Listener.events[kind] = received - float(query["ago"][0]) / 1000
                    if Listener.expected <= Listener.events.keys():
                        Listener.done.set()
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


def start_once(command, environment, expected):
    """Seconds from exec to each expected report."""
    with Listener.lock:
        Listener.expected = set(expected)
        Listener.events = {}
        Listener.done.clear()
    began = time.perf_counter()
    process = subprocess.Popen(["dbus-run-session", "--", *command], env=environment,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        if not Listener.done.wait(90):
            raise SystemExit(f"no paint reported by {command[0]} within 90 s")
        return {kind: at - began for kind, at in Listener.events.items()}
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
        shell = [os.path.join(bin_dir, "lumenary-desktop")]
        ours, bare = [], []
        # One unmeasured start of each warms the disk cache alike.
        start_once(shell, shell_environment, ["first", "signin"])
        start_once([anchor, origin + "/"], common, ["first"])
        for _ in range(RUNS):
            ours.append(start_once(shell, shell_environment, ["first", "signin"]))
            bare.append(start_once([anchor, origin + "/"], common, ["first"])["first"])
        print(f"\nCold start under Xvfb, exec → paint, shell ÷ bare WebKitGTK window's first "
              f"painted text (min and median of {RUNS} alternated runs)")
        for kind, name, goal in (("first", "first painted text (start-up screen)", "goal <= 1.15x"),
                                 ("signin", "interactive sign-in screen", "reported")):
            times = [run[kind] for run in ours]
            ratios = [a / b for a, b in zip(times, bare)]
            print(f"  {name:<38} ours {statistics.median(times) * 1000:6.0f} ms  "
                  f"anchor {statistics.median(bare) * 1000:6.0f} ms  ratio min {min(ratios):.2f}x "
                  f"median {statistics.median(ratios):.2f}x ({goal})")
    finally:
        xvfb.terminate()
        xvfb.wait()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
