#!/usr/bin/env python3
"""Start-up benchmark of tanvo-launcher, each figure as a ratio against a peer in one run.

    startup_bench.py <build-dir> [--runs N] [--gate-runs N]

- first paint: from spawning the process to the page's marker block showing in
  the window (read back from the X server), the launcher (its real start-up with
  the fixture page embedded) against a bare GTK + WebKitGTK window showing the
  same marker (bench_startup_peer);
- resident memory: VmRSS of the process and all its descendants (web and network
  processes included) once the page is painted, same two programs;
- gate: `tanvo-launcher --netguard-exec -- /bin/true` fed one byte, against
  running /bin/true directly (the difference is the gate's cost up to exec);
- start-up until the display: the launcher, which loads its application
  library, against the fixture launcher, which has it linked in, both without a
  display (they end with 101 where GTK needs one).

Runs inside its own Xvfb and session bus; stops everything it starts.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import framework_gui as gui  # noqa: E402  (the Xvfb and session-bus wrapper)

MARKER = "255,127,0"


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


def first_paint(build, exe, env, timeout=60.0):
    """Seconds from spawn to the marker on screen, and the RSS (KiB) of the process tree then."""
    helper = os.path.join(build, "x11_window")
    t0 = time.perf_counter()
    proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.perf_counter() - t0 < timeout:
            r = subprocess.run([helper, "pixel", str(proc.pid), "60", "60"], capture_output=True, text=True)
            if r.stdout.strip() == MARKER:
                elapsed = time.perf_counter() - t0
                time.sleep(1.0)  # let the processes settle before reading memory
                return elapsed, rss_kib(descendants(proc.pid))
            time.sleep(0.005)
        raise RuntimeError(f"{exe}: no first paint within {timeout} s")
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
        launcher = os.path.join(build, "tanvo-launcher-fixture")
        peer = os.path.join(build, "bench_startup_peer")
        first_paint(build, peer, env)  # warm the file cache for both
        first_paint(build, launcher, env)
        lt, lr, pt, pr = [], [], [], []
        for _ in range(runs):
            t, r = first_paint(build, launcher, env)
            lt.append(t), lr.append(r)
            t, r = first_paint(build, peer, env)
            pt.append(t), pr.append(r)
        lt_m, pt_m = statistics.median(lt), statistics.median(pt)
        lr_m, pr_m = statistics.median(lr), statistics.median(pr)
        print(f"first paint: launcher {lt_m * 1000:.0f} ms, bare webview {pt_m * 1000:.0f} ms, "
              f"ratio {lt_m / pt_m:.2f} (median of {runs})")
        print(f"resident memory: launcher {lr_m / 1024:.1f} MiB, bare webview {pr_m / 1024:.1f} MiB, "
              f"ratio {lr_m / pr_m:.2f} (process and descendants)")

        real = os.path.join(build, "tanvo-launcher")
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
