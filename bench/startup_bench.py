#!/usr/bin/env python3
"""Start-up benchmark of tanvo-launcher, each figure as a ratio against a peer in one run.

    startup_bench.py <build-dir> [--runs N] [--gate-runs N]

- first paint: from spawning the process to the first frame in which the page
  shows anything but the window's colour (read back from the X server): the
  launcher as it ships (tanvo-launcher, which loads its application library, with
  the real frontend embedded) against a bare GTK + WebKitGTK window showing the
  same page with the same scheme, content security policy and web process
  sandbox (bench_startup_peer, which reads the built frontend from its folder);
- resident memory: VmRSS of the process and all its descendants (web and network
  processes and the sandbox's helpers included) a second after the first paint,
  same two programs;
- gate: `tanvo-launcher --netguard-exec -- /bin/true` fed one byte, against
  running /bin/true directly (the difference is the gate's cost up to exec);
- start-up until the display: the launcher, which loads its application
  library, against the fixture launcher, which has it linked in, both without a
  display (they end with 101 where GTK needs one).

Runs inside its own Xvfb and session bus; stops everything it starts.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import framework_gui as gui  # noqa: E402  (the Xvfb and session-bus wrapper)



def descendants(pid):
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(d))
        except (OSError, ValueError, IndexError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def window_colour(build):
    """The launcher's window colour as "r,g,b", from the build's generated settings."""
    with open(os.path.join(build, "generated", "tanvo_config.hpp")) as f:
        m = re.search(r"window_background = 0x([0-9a-f]{6})[0-9a-f]{2}u", f.read())
    v = int(m.group(1), 16)
    return f"{v >> 16},{(v >> 8) & 0xff},{v & 0xff}"


def first_paint(build, argv, env, colour, timeout=60.0):
    """Seconds from spawn to the page's first frame on screen, and the RSS (KiB) of the process tree then."""
    helper = os.path.join(build, "x11_window")
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The helper polls the window itself, so no process start falls between two looks.
        r = subprocess.run([helper, "first-paint", str(proc.pid), colour, str(int(timeout * 1000))],
                           capture_output=True, text=True)
        elapsed = time.perf_counter() - t0
        if r.stdout.strip() != "painted":
            raise RuntimeError(f"{argv[0]}: no first paint within {timeout} s")
        time.sleep(1.0)  # let the processes settle before reading memory
        return elapsed, rss_kib(descendants(proc.pid))
    finally:
        gui.stop(proc)


def timed_runs(argv, env, runs, status=0):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        r = subprocess.run(argv, input=b"x", env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t0)
        if r.returncode != status:
            raise RuntimeError(f"{argv[0]} exited {r.returncode}, not {status}")
    return statistics.median(times)


def bench(build, runs, gate_runs):
    root = tempfile.mkdtemp(prefix="tanvo-bench-")
    try:
        env = dict(os.environ, HOME=root, XDG_DATA_HOME=f"{root}/data", XDG_CONFIG_HOME=f"{root}/config",
                   XDG_CACHE_HOME=f"{root}/cache")
        # The launcher sets these itself when unset; the peer gets the same so both render alike.
        env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
        env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
        real = os.path.join(build, "tanvo-launcher")
        launcher = os.path.join(build, "tanvo-launcher-fixture")
        peer = os.path.join(build, "bench_startup_peer")
        colour = window_colour(build)
        first_paint(build, [peer], env, colour)  # warm the file cache for both
        first_paint(build, [real], env, colour)
        lt, lr, pt, pr = [], [], [], []
        for _ in range(runs):
            t, r = first_paint(build, [real], env, colour)
            lt.append(t), lr.append(r)
            t, r = first_paint(build, [peer], env, colour)
            pt.append(t), pr.append(r)
        # Ratios pair by pair (each run of the launcher with the peer's run after it), then their median.
        time_ratio = statistics.median(a / b for a, b in zip(lt, pt))
        memory_ratio = statistics.median(a / b for a, b in zip(lr, pr))
        print(f"first paint: launcher {statistics.median(lt) * 1000:.0f} ms, bare webview "
              f"{statistics.median(pt) * 1000:.0f} ms, ratio {time_ratio:.2f} (median of {runs})")
        print(f"resident memory: launcher {statistics.median(lr) / 1024:.1f} MiB, bare webview "
              f"{statistics.median(pr) / 1024:.1f} MiB, ratio {memory_ratio:.2f} (process and descendants)")

        direct = timed_runs(["/bin/true"], env, gate_runs)
        gated = timed_runs([real, "--netguard-exec", "--", "/bin/true"], env, gate_runs)
        print(f"gate: through the gate {gated * 1000:.2f} ms, direct {direct * 1000:.2f} ms, "
              f"ratio {gated / direct:.2f}, overhead {(gated - direct) * 1000:.2f} ms (median of {gate_runs})")
        # The same gate code in an executable that links the window's libraries (the fixture launcher).
        linked_gate = timed_runs([launcher, "--netguard-exec", "--", "/bin/true"], env, gate_runs)
        print(f"gate with the window's libraries linked in: {linked_gate * 1000:.2f} ms, "
              f"ratio {linked_gate / direct:.2f} against direct (median of {gate_runs})")

        # The launcher loads its application library at start; the fixture has the same code linked in.
        # Without a display both run the start-up until GTK refuses, and end with 101.
        bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        loaded = timed_runs([real], bare, runs * 4, status=101)
        linked = timed_runs([launcher], bare, runs * 4, status=101)
        print(f"start-up until the display: launcher (executable + library) {loaded * 1000:.1f} ms, "
              f"fixture (linked in) {linked * 1000:.1f} ms, ratio {loaded / linked:.2f} (median of {runs * 4})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--gate-runs", type=int, default=200)
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if a.inner:
        bench(build, a.runs, a.gate_runs)
        return 0
    return gui.run_in_own_session([sys.executable, os.path.abspath(__file__), build, "--inner", "--runs", str(a.runs),
                                   "--gate-runs", str(a.gate_runs)], timeout=600)

if __name__ == "__main__":
    sys.exit(main())
