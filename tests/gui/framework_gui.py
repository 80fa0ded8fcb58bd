#!/usr/bin/env python3
"""GUI tests of the framework: the real launcher window under its own Xvfb and
its own session bus, driven by WebKitWebDriver over the WebDriver HTTP protocol.

    framework_gui.py <build-dir> webdriver|single-instance|launcher|restart|appimage|broken-stores|fifo-stores|close|dev-server

Each scenario starts its own Xvfb (display chosen by the server), runs itself
again inside dbus-run-session, and stops everything it started by itself.
"""
import contextlib
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

FIXTURE = "tanvo-launcher-fixture"
# The build's application identifier (ctest passes it); it names the bus name and the data folder.
APP_ID = os.environ.get("TANVO_APP_IDENTIFIER", "dev.tanvo.launcher")
BUS_NAME = APP_ID + ".SingleInstance"


class Failure(Exception):
    pass


class Skip(Exception):
    """The scenario cannot run on this machine right now; ctest reports it as skipped."""


def stop(proc):
    """Ends a child: SIGTERM, then SIGKILL when it has not gone within 10 s."""
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok -", what, flush=True)


def wait_for(fn, what, timeout=30.0, step=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # the page may not be there yet
            last = e
        time.sleep(step)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def temp_env(root):
    env = dict(os.environ)
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
        env.pop(k, None)
    env["HOME"] = root
    env["XDG_DATA_HOME"] = os.path.join(root, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(root, "config")
    env["XDG_CACHE_HOME"] = os.path.join(root, "cache")
    env["XDG_STATE_HOME"] = os.path.join(root, "state")
    return env


class X11:
    def __init__(self, build):
        self.tool = os.path.join(build, "x11_window")

    def run(self, *args):
        r = subprocess.run([self.tool, *map(str, args)], capture_output=True, text=True, timeout=10)
        return r.stdout.strip()

    def state(self, pid):
        return self.run("state", pid)


@contextlib.contextmanager
def ready_helper(argv, what):
    """A helper that prints "ready" once it stands and ends when its standard input closes; yields it then."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        if line != "ready":
            raise Failure(f"{what} did not start (it said {line!r})")
        yield proc
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def tray_host(build):
    """A desktop panel's tray on the session bus (tray_host), once it owns the watcher's name. Without a tray,
    closing the window ends the launcher."""
    return ready_helper([os.path.join(build, "tray_host")], "the tray host")


def x11_tray_manager(build):
    """An older panel's tray: the owner of the screen's system-tray selection, which embeds the indicator's
    fallback icon."""
    return ready_helper([os.path.join(build, "x11_window"), "tray-manager"], "the X11 tray manager")


def tray_connected(log_path):
    """Waits until the launcher logging into `log_path` says a tray host took its icon."""
    wait_for(lambda: "tray host: connected" in open(log_path, errors="replace").read(),
             "the launcher's icon in the tray host", timeout=30)


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise Failure(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}")

    def start(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        v = self.request("POST", "/session", caps, timeout=120)
        self.session = v["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def script(self, code, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": code, "args": list(args)})

    def async_script(self, code, *args):
        return self.request("POST", self.s("/execute/async"), {"script": code, "args": list(args)})

    def invoke(self, cmd, args=None):
        """The page's invoke(): {"ok": value} or {"err": error}."""
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TANVO_IPC__.invoke(arguments[0], arguments[1]).then("
            "  (v) => done({ok: v === undefined ? null : v}), (e) => done({err: e}));",
            cmd, args if args is not None else {})

    def rect(self):
        return self.request("GET", self.s("/window/rect"))

    def set_rect(self, **r):
        return self.request("POST", self.s("/window/rect"), r)

    def end(self):
        if self.session:
            try:
                self.request("DELETE", self.s(""), timeout=30)
            finally:
                self.session = None


def children_running(parent_pid, exe):
    """Process ids whose parent is `parent_pid` and whose executable is `exe`."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == parent_pid and os.path.realpath(f"/proc/{d}/exe") == os.path.realpath(exe):
                found.append(int(d))
        except (OSError, ValueError, IndexError):
            pass
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def scenario_webdriver(build, root):
    env = temp_env(root)
    x11 = X11(build)
    binary = os.path.join(build, FIXTURE)
    log_path = os.path.join(root, "driver.log")
    with tray_host(build), driven(binary, env, log_path) as (wd, pid, driver):

        fixture = wait_for(lambda: wd.script("return window.__fixture || null;"), "the fixture page")
        check(wd.request("GET", wd.s("/url")) == "tanvo-app://localhost/index.html",
              "the page is our own document from the asset table")
        check(fixture["bridge"] is True, "the bridge exists before the page's scripts run")
        check(wd.script("return window.__inlineRan === undefined;"), "the policy refuses the inline script")
        check(wd.script("return getComputedStyle(document.body).backgroundColor;") == "rgb(14, 23, 41)",
              "the module's style sheet loaded (crossorigin on our scheme)")
        check(fixture["cryptoSubtle"] is True, "our scheme counts as secure (Web Crypto is there)")
        wait_for(lambda: wd.script("return document.getElementById('status').textContent;")
                 == "package_update_mode=false", "the page's own call through the bridge")

        cases = [
            ("package_update_mode", {}, {"ok": False}),
            ("package_update_mode", {"unused": [1, 2]}, {"ok": False}),
            ("LAUNCH_TOOL", {}, {"err": "Command LAUNCH_TOOL not found"}),
            ("no_such_command", {}, {"err": "Command no_such_command not found"}),
            ("plugin:window|set_size", {}, {"err": "plugin:window|set_size not allowed by the capability of window main"}),
            ("plugin:shell|execute", {}, {"err": "plugin:shell|execute not allowed by the capability of window main"}),
            ("set_tray_user", {"name": 5},
             {"err": "invalid args `name` for command `set_tray_user`: invalid type: integer `5`, expected a string"}),
            ("set_tray_user", {"name": None}, {"ok": None}),
        ]
        for cmd, args, want in cases:
            got = wd.invoke(cmd, args)
            check(got == want, f"invoke {cmd} {json.dumps(args)} -> {json.dumps(want)} (got {json.dumps(got)})")

        got = wd.invoke("test_emit_from_worker", {"payload": {"n": 1, "text": "from a worker"}})
        check(got == {"ok": None}, "the worker-thread command answers")
        events = wait_for(lambda: wd.script("return window.__fixture.events.length ? window.__fixture.events : null;"),
                          "the event from the worker thread", timeout=10)
        check(events == [{"n": 1, "text": "from a worker"}], "an event emitted from a worker thread arrives")
        wd.async_script("const done = arguments[0]; window.__fixture.unlisten().then(() => done(true));")
        wd.invoke("test_emit_from_worker", {"payload": 2})
        time.sleep(0.5)
        check(wd.script("return window.__fixture.events.length;") == 1, "after unlisten no event arrives")

        r = wd.rect()
        check((r["width"], r["height"]) == (1200, 800), f"the window opens at 1200x800 (got {r})")
        check(x11.run("min-size", pid) == "900x600", "the window asks for a minimum of 900x600")
        wd.set_rect(width=500, height=300)
        time.sleep(0.5)
        r = wd.rect()
        check(r["width"] >= 900 and r["height"] >= 600, f"the window does not get smaller than 900x600 (got {r})")
        check(x11.state(pid) == "viewable", "the window is shown")
        check(x11.run("decorations", pid) == "0", "the window asks for no system title bar or frame")

        # Leaving our origin is refused; the page stays where it is.
        wd.script("location.href = 'https://example.invalid/';")
        time.sleep(1.0)
        check(wd.request("GET", wd.s("/url")) == "tanvo-app://localhost/index.html",
              "the main frame does not navigate away from our origin")
        wd.script("location.href = 'about:blank';")
        time.sleep(0.5)
        check(wd.request("GET", wd.s("/url")) == "tanvo-app://localhost/index.html",
              "not even to an empty document")
        check(wd.script("return window.open('tanvo-app://localhost/index.html') === null;"),
              "the page cannot open a second window")

        tray_connected(log_path)
        x11.run("close", pid)
        wait_for(lambda: x11.state(pid) == "unmapped", "the window to hide on close", timeout=10)
        time.sleep(0.5)
        check(alive(pid), "with a tray, closing the window hides it and the process lives")

        # A second start with a link hands it over: the page hears it and the window comes back.
        second = subprocess.run([binary, "tanvo://cart"], env=env, capture_output=True, text=True, timeout=60)
        check(second.returncode == 0, f"a second start exits 0 (stderr: {second.stderr.strip()!r})")
        links = wait_for(lambda: wd.script("return window.__fixture.links.length ? window.__fixture.links : null;"),
                         "the handed-over link", timeout=15)
        check(links == [["tanvo://cart"]], f"the first emits deep-link://new-url with the link (got {links})")
        wait_for(lambda: x11.state(pid) == "viewable", "the window after the second start", timeout=15)
        second = subprocess.run([binary, "tanvo://a", "tanvo://b"], env=env, capture_output=True, text=True, timeout=60)
        check(second.returncode == 0, "a second start with two arguments exits 0")
        time.sleep(1.0)
        check(wd.script("return window.__fixture.links.length;") == 1, "two arguments are no deep link")

        wd.end()
        wait_for(lambda: not alive(pid), "the launcher to end with the driver's session", timeout=20)


def scenario_launcher(build, root):
    """The shipped executable itself: its page is served from its own asset table and the bridge answers."""
    env = temp_env(root)
    binary = os.path.join(build, "tanvo-launcher")
    with driven(binary, env, os.path.join(root, "driver.log")) as (wd, pid, driver):
        wait_for(lambda: wd.script("return document.readyState;") == "complete", "the document")
        check(wd.request("GET", wd.s("/url")) == "tanvo-app://localhost/index.html", "the launcher shows index.html")
        check(wd.invoke("package_update_mode") == {"ok": False}, "package_update_mode answers false on a build without a mark")
        check(wd.invoke("plugin:window|set_size") ==
              {"err": "plugin:window|set_size not allowed by the capability of window main"},
              "a command outside the capability is refused")
        wd.end()
        wait_for(lambda: not alive(pid), "the launcher to end with the driver's session", timeout=20)


def scenario_restart(build, root):
    """The shipped executable restarts in place: the same process runs a fresh start that shows the window."""
    env = temp_env(root)
    x11 = X11(build)
    binary = os.path.join(build, "tanvo-launcher")
    log_path = os.path.join(root, "driver.log")
    with tray_host(build), driven(binary, env, log_path) as (wd, pid, driver):
        wait_for(lambda: x11.state(pid) == "viewable", "the window")
        tray_connected(log_path)
        x11.run("close", pid)
        wait_for(lambda: x11.state(pid) == "unmapped", "the window to hide", timeout=10)
        # The promise is never answered and the driver may lose the page before its script returns.
        try:
            wd.script("window.__TANVO_IPC__.invoke('plugin:process|restart', {}); return 1;")
        except Failure:
            pass
        try:
            # The fresh start (without the driver's flag) shows its window again in the same process.
            wait_for(lambda: x11.state(pid) == "viewable", "the restarted launcher's window", timeout=30)
            check(alive(pid), "the restarted launcher runs")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                check(f.read().split(b"\0")[1:-1] == [], "the fresh start has the command line without --automation")
        finally:
            if alive(pid):
                os.kill(pid, signal.SIGTERM)
                wait_for(lambda: not alive(pid), "the restarted launcher to end", timeout=20)


def scenario_appimage(build, root):
    """A launcher marked as an AppImage registers itself, by the file APPIMAGE names, for tanvo:// links."""
    env = temp_env(root)
    # The image's tree: the executable and, in its library folder, the application carrying the mark;
    # the image file stands for the mounted image that starts it.
    tree = os.path.join(root, "AppDir", "usr")
    os.makedirs(os.path.join(tree, "bin"))
    os.makedirs(os.path.join(tree, "lib", "tanvo-launcher", "app"))
    shutil.copy2(os.path.join(build, "tanvo-launcher"), os.path.join(tree, "bin"))
    library = os.path.join(tree, "lib", "tanvo-launcher", "app", "libtanvo-launcher-app.so")
    shutil.copy2(os.path.join(build, "libtanvo-launcher-app.so"), library)
    subprocess.run([os.path.join(build, "mark_bundle"), library, "appimage"], check=True, timeout=30)
    image = os.path.join(root, "Tanvo_Launcher.AppImage")
    os.symlink(os.path.join(tree, "bin", "tanvo-launcher"), image)
    env["APPIMAGE"] = image
    entry = os.path.join(env["XDG_DATA_HOME"], "applications", "tanvo-launcher-handler.desktop")
    mimeapps = os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list")
    with open(os.path.join(root, "launcher.log"), "w") as out:
        proc = subprocess.Popen([image, "--minimized"], env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            def registered():
                try:
                    return "x-scheme-handler/tanvo=tanvo-launcher-handler.desktop" in open(mimeapps).read()
                except OSError:
                    return False
            wait_for(registered, "the tanvo:// handler in mimeapps.list", timeout=30)
            text = open(entry).read()
            check(f"\nExec={image} %u\n" in text, f"the handler starts the AppImage file ({text!r})")
            check("\nMimeType=x-scheme-handler/tanvo;\n" in text, "the handler claims tanvo:// links")
            check(proc.poll() is None, "the launcher runs")
        finally:
            stop(proc)


def bus_name_owned():
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", BUS_NAME],
                       capture_output=True, text=True, timeout=10)
    return "true" in r.stdout


def scenario_single_instance(build, root):
    env = temp_env(root)
    x11 = X11(build)
    binary = os.path.join(build, FIXTURE)
    log_path = os.path.join(root, "first.log")
    # Closing hides the window only while a tray can show it again.
    with tray_host(build):
        log = open(log_path, "w")
        first = subprocess.Popen([binary, "--minimized"], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for(bus_name_owned, "the first instance to own its bus name", timeout=30)
            tray_connected(log_path)
            time.sleep(2.0)
            check(first.poll() is None, "the first instance runs")
            check(x11.state(first.pid) != "viewable", "--minimized leaves the window hidden")

            for args in ([], ["--minimized"], ["a", "b"]):
                if x11.state(first.pid) == "viewable":
                    x11.run("close", first.pid)
                    wait_for(lambda: x11.state(first.pid) == "unmapped", "the window to hide", timeout=10)
                second = subprocess.run([binary, *args], env=env, capture_output=True, text=True, timeout=60)
                check(second.returncode == 0, f"a second start {args} exits 0 (stderr: {second.stderr.strip()!r})")
                wait_for(lambda: x11.state(first.pid) == "viewable", f"the first's window after a second start {args}",
                         timeout=15)
                check(first.poll() is None, "the first instance still runs")
        finally:
            if first.poll() is None:
                first.send_signal(signal.SIGTERM)
                try:
                    first.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    first.kill()
                    first.wait()
            log.close()


def scenario_close(build, root):
    """The shipped launcher's window closed as a window manager closes it: with a tray (a status-notifier host
    on the session bus, or an older panel's X11 tray) it hides and the launcher lives on in the tray; without
    any, nothing could show it again, and the launcher ends with status 0."""
    env = temp_env(root)
    x11 = X11(build)
    binary = os.path.join(build, "tanvo-launcher")

    def started(name):
        log_path = os.path.join(root, f"{name}.log")
        with open(log_path, "w") as out:
            proc = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: x11.state(proc.pid) == "viewable", f"the window ({name})", timeout=60)
        return proc, log_path

    def hides_and_lives(proc, name):
        try:
            x11.run("close", proc.pid)
            wait_for(lambda: x11.state(proc.pid) == "unmapped", f"the window to hide ({name})", timeout=10)
            time.sleep(0.5)
            check(proc.poll() is None, f"with {name}, closing the window hides it and the launcher lives")
        finally:
            stop(proc)

    proc, _ = started("no tray")
    try:
        x11.run("close", proc.pid)
        code = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        code = None
    finally:
        stop(proc)
    check(code == 0, f"without a tray, closing the window ends the launcher with status 0 (got {code})")

    with tray_host(build):
        proc, log_path = started("status-notifier tray")
        tray_connected(log_path)
        hides_and_lives(proc, "a status-notifier tray")

    with x11_tray_manager(build):
        proc, _ = started("X11 tray")
        hides_and_lives(proc, "an X11 tray")


def scenario_broken_stores(build, root):
    """A data folder that cannot be made: the store error is logged and the launcher still shows its window."""
    env = temp_env(root)
    # A file where the application's data folder belongs: it cannot be made, even by root.
    os.makedirs(env["XDG_DATA_HOME"])
    open(os.path.join(env["XDG_DATA_HOME"], APP_ID), "w").close()
    x11 = X11(build)
    out_path = os.path.join(root, "launcher.log")
    with open(out_path, "w") as out:
        proc = subprocess.Popen([os.path.join(build, FIXTURE)], env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: x11.state(proc.pid) == "viewable", "the window despite the broken data folder", timeout=30)
            check(proc.poll() is None, "the launcher runs")
            text = open(out_path, errors="replace").read()
            check("[ERROR][launcher_lib] protected stores: " in text, "the store failure is logged as 'protected stores: '")
        finally:
            stop(proc)


def scenario_fifo_stores(build, root):
    """Another program of the user put FIFOs where auth.json and launcher.db belong: the window shows, the
    page's store load answers within 1 s with the FIFO put aside and the store empty, and the database load
    is refused within 1 s."""
    env = temp_env(root)
    data = os.path.join(env["XDG_DATA_HOME"], APP_ID)
    config = os.path.join(env["XDG_CONFIG_HOME"], APP_ID)
    os.makedirs(data, mode=0o700)
    os.makedirs(config)
    os.mkfifo(os.path.join(data, "auth.json"))
    os.mkfifo(os.path.join(config, "launcher.db"))
    x11 = X11(build)
    binary = os.path.join(build, FIXTURE)
    with driven(binary, env, os.path.join(root, "driver.log")) as (wd, pid, driver):
        wait_for(lambda: x11.state(pid) == "viewable", "the window despite the FIFO at auth.json", timeout=30)

        def timed(cmd, args):
            started = time.monotonic()
            answer = wd.invoke(cmd, args)
            return answer, time.monotonic() - started

        loaded, took = timed("plugin:store|load", {"path": "auth.json"})
        check("ok" in loaded and took < 1.0, f"the page's load of auth.json answers within 1 s ({took:.2f} s)")
        check(wd.invoke("plugin:store|get", {"rid": loaded["ok"], "key": "session"}) == {"ok": [None, False]},
              "the session store starts empty")
        auth = os.path.join(data, "auth.json")
        check(os.path.isfile(auth) and open(auth).read() == "{}", "auth.json is a plain file again")
        check(any(n.startswith("auth.json.unreadable-") for n in os.listdir(data)), "the FIFO was put aside")
        db, took = timed("plugin:sql|load", {"db": "sqlite:launcher.db"})
        check(took < 1.0 and db.get("err", "").endswith("launcher.db: not a regular file"),
              f"the database load is refused within 1 s ({took:.2f} s): {db}")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def scenario_dev_server(build, root):
    """A development build started with TANVO_DEV_SERVER=1 shows the page of the frontend's development server
    on 127.0.0.1:1420 instead of its embedded files; that page may call, and nothing else changes."""
    page_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "framework_page")
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 1420), functools.partial(QuietHandler, directory=page_dir))
    except OSError as e:
        raise Skip(f"port 1420 is taken here ({e}); the development server's address is fixed")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        env = temp_env(root)
        env["TANVO_DEV_SERVER"] = "1"
        binary = os.path.join(build, "tanvo-launcher")
        with driven(binary, env, os.path.join(root, "driver.log")) as (wd, pid, driver):
            fixture = wait_for(lambda: wd.script("return window.__fixture || null;"), "the development server's page")
            check(wd.request("GET", wd.s("/url")) == "http://127.0.0.1:1420/", "the window shows the server's root")
            check(fixture["bridge"] is True, "the bridge is there for the server's page")
            wait_for(lambda: wd.script("return document.getElementById('status').textContent;")
                     == "package_update_mode=false", "the page's own call through the bridge")
            check(wd.invoke("plugin:window|set_size") ==
                  {"err": "plugin:window|set_size not allowed by the capability of window main"},
                  "the capability still holds")
            wd.script("location.href = 'http://127.0.0.1:1421/';")
            time.sleep(1.0)
            check(wd.request("GET", wd.s("/url")) == "http://127.0.0.1:1420/",
                  "another port of the same host is not our origin: the frame stays")
            wd.end()
            wait_for(lambda: not alive(pid), "the launcher to end with the driver's session", timeout=20)
    finally:
        server.shutdown()
        server.server_close()


SCENARIOS = {"webdriver": scenario_webdriver, "restart": scenario_restart, "appimage": scenario_appimage, "single-instance": scenario_single_instance,
             "launcher": scenario_launcher, "broken-stores": scenario_broken_stores,
             "fifo-stores": scenario_fifo_stores, "close": scenario_close,
             "dev-server": scenario_dev_server}


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = f.readline().strip()
    if not display:
        xvfb.kill()
        raise Failure("Xvfb did not start")
    return xvfb, ":" + display


def run_in_own_session(argv, timeout):
    """Runs argv under an Xvfb of its own and inside dbus-run-session; its exit status."""
    xvfb, display = start_xvfb()
    try:
        env = dict(os.environ, DISPLAY=display)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return subprocess.run(["dbus-run-session", "--", *argv], env=env, timeout=timeout).returncode
    finally:
        stop(xvfb)


@contextlib.contextmanager
def driven(binary, env, log_path, args=("--automation",)):
    """A WebKitWebDriver session that starts `binary`; yields (wd, pid, driver). The session
    and the driver end when the block does."""
    port = free_port()
    log = open(log_path, "w")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    wd = WebDriver(port)
    try:
        wait_for(lambda: wd.request("GET", "/status", timeout=2) is not None, "the driver", timeout=20)
        wd.start(binary, list(args))
        pid = wait_for(lambda: (children_running(driver.pid, binary) or [None])[0], "the launcher process")
        yield wd, pid, driver
    finally:
        try:
            wd.end()
        except Exception:
            pass
        stop(driver)
        log.close()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--inner":
        build, name = sys.argv[2], sys.argv[3]
        root = tempfile.mkdtemp(prefix="tanvo-gui-")
        try:
            SCENARIOS[name](build, root)
        except Skip as e:
            print("SKIP -", e, flush=True)
            return 77
        except Failure as e:
            print("FAIL -", e, flush=True)
            for f in sorted(os.listdir(root)):
                if f.endswith(".log"):
                    print(f"--- {f}\n" + open(os.path.join(root, f), errors="replace").read()[-4000:])
            return 1
        finally:
            shutil.rmtree(root, ignore_errors=True)
        return 0
    if len(sys.argv) != 3 or sys.argv[2] not in SCENARIOS:
        print(__doc__)
        return 2
    build, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    return run_in_own_session([sys.executable, os.path.abspath(__file__), "--inner", build, name], timeout=240)


if __name__ == "__main__":
    sys.exit(main())
