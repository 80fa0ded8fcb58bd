#!/usr/bin/env python3
"""The deb and the rpm of tanvo-launcher, built by CPack from a build tree (or the ones given), looked
at with the package tools, checked by lintian, installed into scratch roots, and
the installed launcher asked (in a real window) what kind of install it is.

    packaging_test.py <build-dir>
    packaging_test.py <build-dir> --packages <dir>   # the deb and rpm in <dir>, made by scripts/package

Everything it makes lives in one temporary folder, removed at the end; the
window runs under its own Xvfb and session bus, ended by the test itself.
"""
import gzip
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "gui"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import framework_gui as gui  # noqa: E402  (WebDriver client, Xvfb and process helpers)

NAME = "tanvo-launcher"

# Every file the packages carry, with its mode; nothing else may be in them.
FILES = {
    "/usr/bin/tanvo-launcher": 0o755,
    "/usr/bin/tanvo-netguard": 0o755,
    "/usr/bin/tanvo-netguard-nft": 0o755,
    "/usr/lib/tanvo-launcher/app/libtanvo-launcher-app.so": 0o644,
    "/usr/share/applications/tanvo-launcher.desktop": 0o644,
    "/usr/share/icons/hicolor/32x32/apps/tanvo-launcher.png": 0o644,
    "/usr/share/icons/hicolor/128x128/apps/tanvo-launcher.png": 0o644,
    "/usr/share/icons/hicolor/256x256/apps/tanvo-launcher.png": 0o644,
    "/usr/share/doc/tanvo-launcher/copyright": 0o644,
    "/usr/share/doc/tanvo-launcher/changelog.gz": 0o644,
    # The guard's rules helper is GPL-2.0-only: its licence and complete source go with it.
    "/usr/share/doc/tanvo-launcher/GPL-2": 0o644,
    "/usr/share/doc/tanvo-launcher/tanvo-netguard-nft.cpp": 0o644,
}
# The installed icon per size, from the bundle's icons/ folder.
ICONS = {
    "icons/32x32.png": ("/usr/share/icons/hicolor/32x32/apps/tanvo-launcher.png", 32),
    "icons/128x128.png": ("/usr/share/icons/hicolor/128x128/apps/tanvo-launcher.png", 128),
    "icons/128x128@2x.png": ("/usr/share/icons/hicolor/256x256/apps/tanvo-launcher.png", 256),
}
# Libraries the launcher links (dpkg-shlibdeps must find them) and the ones it loads itself.
DEB_DEPENDS = ["libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsodium23", "libcurl4", "libssl3",
               "libsqlite3-0", "libayatana-appindicator3-1", "libnftables1"]
RPM_REQUIRES = ["libc.so.6()(64bit)", "libgtk-3.so.0()(64bit)", "libwebkit2gtk-4.1.so.0()(64bit)",
                "libsodium.so.23()(64bit)", "libcurl.so.4()(64bit)", "libayatana-appindicator3.so.1()(64bit)",
                "libnftables.so.1()(64bit)"]


Failure = gui.Failure
check = gui.check


def run(argv, env=None, ok=True, timeout=240):
    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=timeout)
    if ok and r.returncode != 0:
        raise Failure(f"{' '.join(argv)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return r


def configured_version(build):
    header = open(os.path.join(build, "generated", "tanvo_config.hpp")).read()
    return re.search(r'version = "([^"]+)"', header).group(1)


def png_size(data):
    """Width and height of a PNG file; None for anything else."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def build_packages(build, out):
    run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out], timeout=150)
    return found_packages(out)


def found_packages(out):
    found = {}
    for f in os.listdir(out):
        if f.endswith(".deb"):
            found["deb"] = os.path.join(out, f)
        elif f.endswith(".rpm"):
            found["rpm"] = os.path.join(out, f)
    check(set(found) == {"deb", "rpm"}, f"{out} holds a deb and an rpm ({sorted(os.listdir(out))})")
    return found


def info_fields(info):
    """The control fields that `dpkg-deb --info` prints: " Name: value" lines, continuations indented further."""
    fields, last = {}, None
    for line in info.splitlines():
        m = re.match(r" ([A-Za-z][\w-]*): (.*)", line)
        if m:
            last = m.group(1)
            fields[last] = m.group(2)
        elif line.startswith("  ") and last:
            fields[last] += "\n" + line.strip()
    return fields


def dep_names(text):
    """Package names of a Depends-style field, alternatives included."""
    return {re.split(r"[\s(]", alt.strip())[0] for part in text.split(",") for alt in part.split("|") if alt.strip()}


def check_bundle_icons():
    for rel, (_, size) in ICONS.items():
        data = open(os.path.join(SOURCE, rel), "rb").read()
        check(png_size(data) == (size, size), f"{rel} is {size}x{size}")
    ico = open(os.path.join(SOURCE, "icons/icon.ico"), "rb").read()
    reserved, kind, count = struct.unpack("<HHH", ico[:6])
    sizes = {ico[6 + 16 * i] or 256 for i in range(count)}
    check(reserved == 0 and kind == 1 and {32, 256} <= sizes, f"icons/icon.ico is an icon file with {sorted(sizes)}")
    icns = open(os.path.join(SOURCE, "icons/icon.icns"), "rb").read()
    check(icns[:4] == b"icns" and struct.unpack(">I", icns[4:8])[0] == len(icns), "icons/icon.icns is an icns file")


def check_deb(build, deb, version, work):
    fields = info_fields(run(["dpkg-deb", "--info", deb]).stdout)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(fields.get("Package") == NAME, "dpkg-deb --info: package tanvo-launcher")
    check(fields["Version"] == version, f"dpkg-deb --info: version {version}")
    check(fields["Architecture"] == arch, f"dpkg-deb --info: architecture {arch}")
    check(re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields.get("Maintainer", "")) is not None, "dpkg-deb --info: a maintainer")
    depends = dep_names(fields.get("Depends", ""))
    for d in DEB_DEPENDS:
        check(d in depends, f"dpkg-deb --info: depends on {d}")
    check(dep_names(fields.get("Recommends", "")) == {"pkexec", "nftables"}, "dpkg-deb --info: recommends pkexec, nftables")
    check(not ({"pkexec", "nftables"} & depends), "pkexec and nftables are no hard dependencies")

    listing = {}
    for line in run(["dpkg-deb", "--contents", deb]).stdout.splitlines():
        perms, owner, _, _, _, path = line.split(None, 5)
        listing[path.removeprefix(".").split(" -> ")[0].rstrip("/")] = (perms, owner)
    files = {p: v for p, v in listing.items() if not v[0].startswith("d")}
    check(set(files) == set(FILES), f"dpkg-deb --contents: exactly the package's files ({sorted(files)})")
    for path, mode in FILES.items():
        perms, owner = files[path]
        want = ("-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--", "root/root")
        check((perms, owner) == want, f"dpkg-deb --contents: {path} {want[0]} {want[1]}")

    check_service_reads(build, "deb", deb, version)

    r = run(["lintian", "--tag-display-limit", "0", deb], ok=False)
    print(r.stdout, end="", flush=True)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    check(not errors and r.returncode == 0, f"lintian reports no error ({len(errors)}, exit {r.returncode})")
    # Manual pages the programs have none of; any other warning is a fault of the package.
    warnings = [line for line in r.stdout.splitlines() if line.startswith("W:") and " no-manual-page " not in line]
    check(not warnings, f"lintian warns of nothing but the manual pages ({warnings})")

    # A scratch root whose dpkg database is this machine's: the package's
    # dependencies are checked against what is really installed here.
    root = os.path.join(work, "deb-root")
    admin = os.path.join(root, "var/lib/dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    os.makedirs(os.path.join(root, "var/log"))
    shutil.copy("/var/lib/dpkg/status", os.path.join(admin, "status"))
    open(os.path.join(admin, "available"), "w").close()
    for f in os.listdir("/var/lib/dpkg/info"):
        if f.endswith(".list"):
            shutil.copy(os.path.join("/var/lib/dpkg/info", f), os.path.join(admin, "info", f))
    # A foreign root: the maintainer scripts run without chroot, see DPKG_ROOT and set up no units.
    r = run(["dpkg", f"--root={root}", "--force-script-chrootless", "--install", deb])
    check(r.returncode == 0, "dpkg --root --install succeeds with this machine's packages as dependencies")
    status = run(["dpkg-query", f"--root={root}", "--showformat=${Status} ${Version}", "--show", NAME]).stdout
    check(status == f"install ok installed {version}", f"the scratch database has tanvo-launcher {version} installed")
    check_installed_tree(build, root, "deb")
    check_installed_version(build, "deb", version, dict(os.environ, DPKG_ROOT=root))
    return root


def check_rpm(build, rpm, version, work):
    info = run(["rpm", "-qip", rpm]).stdout
    values = {}
    for line in info.splitlines():
        m = re.match(r"(\w[\w ]*?)\s*: (.*)", line)
        if m and m.group(1) not in values:
            values[m.group(1)] = m.group(2).strip()
    check(values.get("Name") == NAME, "rpm -qip: name tanvo-launcher")
    check(values.get("Version") == version, f"rpm -qip: version {version}")
    check(values.get("Architecture") == "x86_64", "rpm -qip: architecture x86_64")
    # Installed anywhere else, the desktop entry would not find tanvo-launcher.
    check("Relocations" not in values, "rpm -qip: not relocatable")
    requires = set(run(["rpm", "-qp", "--requires", rpm]).stdout.split("\n"))
    requires = {r.split(" ")[0] for r in requires if r}
    for r in RPM_REQUIRES:
        check(r in requires, f"rpm -qp --requires: {r}")
    provides = {p for p in run(["rpm", "-qp", "--provides", rpm]).stdout.split("\n") if p}
    check(not [p for p in provides if ".so" in p], f"rpm -qp --provides: no library, the application's is private ({provides})")
    recommends = {r for r in run(["rpm", "-qp", "--recommends", rpm]).stdout.split("\n") if r}
    check(recommends == {"/usr/bin/pkexec", "nftables"}, f"rpm -qp --recommends: pkexec and nftables ({recommends})")
    listed = {p for p in run(["rpm", "-qlp", rpm]).stdout.split("\n") if p}
    check(listed == set(FILES) | {"/usr/share/doc/tanvo-launcher", "/usr/lib/tanvo-launcher", "/usr/lib/tanvo-launcher/app"},
          f"rpm -qlp: the package's files, its doc and library folders ({sorted(listed)})")
    modes = {}
    for line in run(["rpm", "-qp", "--queryformat", "[%{FILEMODES:perms} %{FILEUSERNAME} %{FILENAMES}\n]",
                     rpm]).stdout.splitlines():
        perms, user, path = line.split(" ", 2)
        modes[path] = (perms, user)
    for path, mode in FILES.items():
        want = ("-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--", "root")
        check(modes.get(path) == want, f"rpm -qp: {path} {want[0]} {want[1]}")

    check_service_reads(build, "rpm", rpm, version)

    # rpm installs into a scratch root with its own database; Debian's packages
    # are not in it, hence --nodeps.
    root = os.path.join(work, "rpm-root")
    os.makedirs(root)
    db = ["--root", root, "--dbpath", "/var/lib/rpm"]
    run(["rpm", *db, "--initdb"])
    # The scratch root has no shell for the scriptlets; check_units runs them.
    run(["rpm", *db, "--install", "--nodeps", "--noscripts", rpm])
    check(run(["rpm", *db, "-q", "--queryformat", "%{VERSION}", NAME]).stdout == version,
          f"the scratch rpm database has tanvo-launcher {version} installed")
    check_installed_tree(build, root, "rpm")
    # `rpm -q` without options reads the database that ~/.rpmmacros names.
    home = os.path.join(work, "rpm-home")
    os.makedirs(home)
    with open(os.path.join(home, ".rpmmacros"), "w") as f:
        f.write(f"%_dbpath {root}/var/lib/rpm\n")
    check_installed_version(build, "rpm", version, dict(os.environ, HOME=home))
    return root


# Installs and removes a package inside a private copy of this machine (an
# overlay over / in a mount, network and cgroup namespace of its own, entered
# with chroot), so the package's own scripts run as on a real install while the
# machine's package database, units, firewall and cgroups stay as they are.
# systemctl is a stand-in (in the overlay only) that records its calls and makes or removes the
# enable link; "systemd" marks the machine as run by systemd (/run/systemd/system).
UNITS_SCENARIO = r"""
set -eu
work=$1 kind=$2 pkg=$3 systemd=$4 out=$5
mount -t tmpfs tmpfs "$work"
mkdir "$work/up" "$work/wk" "$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/up,workdir=$work/wk" "$work/root"
r=$work/root
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mkdir -p "$r/sys/fs/cgroup"
mount -t cgroup2 none "$r/sys/fs/cgroup"
mount -t tmpfs -o mode=0755 tmpfs "$r/run"
[ "$systemd" = systemd ] && mkdir -p "$r/run/systemd/system"
cp "$pkg" "$r/pkg.$kind"
# In place of the real one (only in the overlay), so any search path finds it.
cat > "$r/usr/bin/systemctl" <<'SH'
#!/bin/sh
echo "$*" >> /systemctl.calls
wants=/etc/systemd/system/sockets.target.wants
case "$1" in
  enable) shift; [ "$1" = --now ] && shift; mkdir -p $wants; for u; do ln -sf "/etc/systemd/system/$u" "$wants/$u"; done ;;
  disable) shift; [ "$1" = --now ] && shift; for u; do rm -f "$wants/$u"; done ;;
  is-active) exit 3 ;;
esac
exit 0
SH
chmod 0755 "$r/usr/bin/systemctl"
in_root() { chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
state() {
  for f in etc/systemd/system/tanvo-netguard.socket etc/systemd/system/tanvo-netguard.service \
           etc/systemd/system/sockets.target.wants/tanvo-netguard.socket var/lib/tanvo-netguard usr/bin/tanvo-launcher; do
    if [ -e "$r/$f" ] || [ -L "$r/$f" ]; then echo "$f"; fi
  done
}
if [ "$kind" = deb ]; then
  in_root dpkg --install /pkg.deb
else
  in_root rpm --initdb
  in_root rpm --install --nodeps /pkg.rpm
fi
state > "$out/installed"
grep -h '^ExecStart=' "$r/etc/systemd/system/tanvo-netguard.service" > "$out/exec" 2>/dev/null || true
mkdir -p "$r/var/lib/tanvo-netguard/update"
if [ "$kind" = deb ]; then in_root dpkg --purge tanvo-launcher; else in_root rpm --erase tanvo-launcher; fi
state > "$out/removed"
cat "$r/systemctl.calls" > "$out/calls" 2>/dev/null || : > "$out/calls"
"""


def join_cgroup(path):
    """Moves the calling process into the cgroup at `path` ("0" names the writer itself)."""
    fd = os.open(os.path.join(path, "cgroup.procs"), os.O_WRONLY)
    try:
        os.write(fd, b"0")
    finally:
        os.close(fd)


def parent_of(pid):
    """The process id of the parent of `pid`; 0 once it has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


class own_cgroup:
    """The run's own cgroup root (tnv-test-<pid>, as the C++ tests name theirs) directly in the cgroup2 hierarchy
    for one scenario; removed again with all below it, whatever still runs there moved out first."""

    PREFIX = "tnv-test-"

    def __enter__(self):
        mounts = [line.split() for line in open("/proc/self/mountinfo")]
        points = [m[4] for m in mounts if m[m.index("-") + 1] == "cgroup2"]
        if not points:
            raise Failure("no cgroup2 hierarchy is mounted")
        self.hierarchy = points[0]
        # Runs killed outright leave their roots: those of processes gone go once nothing runs in them.
        for name in os.listdir(self.hierarchy):
            pid = name[len(self.PREFIX):]
            if not name.startswith(self.PREFIX) or not pid.isdigit():
                continue
            if int(pid) != os.getpid() and os.path.exists(f"/proc/{pid}"):
                continue
            left = os.path.join(self.hierarchy, name)
            with open(os.path.join(left, "cgroup.events")) as events:
                if "populated 0\n" in events.read():
                    self.remove(left)
        self.path = os.path.join(self.hierarchy, f"{self.PREFIX}{os.getpid()}")
        os.mkdir(self.path)
        return self.path

    @staticmethod
    def remove(root):
        # Children before their parents; cgroups are removed with rmdir only.
        for here, dirs, _ in os.walk(root, topdown=False):
            for d in dirs:
                os.rmdir(os.path.join(here, d))
        os.rmdir(root)

    def __exit__(self, *exc):
        # What a scenario that timed out left running goes back to the root (this process's children killed).
        for here, _, _ in os.walk(self.path):
            for pid in open(os.path.join(here, "cgroup.procs")).read().split():
                try:
                    if parent_of(pid) == os.getpid():
                        os.kill(int(pid), signal.SIGKILL)
                    with open(os.path.join(self.hierarchy, "cgroup.procs"), "w") as f:
                        f.write(pid)
                except OSError:
                    pass  # it ended meanwhile
        self.remove(self.path)
        return False


def check_units(kind, package, work):
    """Installing the package sets up the guard's socket unit where systemd runs, removing it takes it away;
    without systemd the package installs and sets up nothing."""
    for systemd in ("systemd", "container"):
        base = os.path.join(work, f"units-{kind}-{systemd}")
        out = os.path.join(base, "out")
        os.makedirs(os.path.join(base, "mnt"))
        os.makedirs(out)
        with own_cgroup() as cgroup:
            # Started inside a cgroup of its own, the scenario's cgroup namespace begins there: the package's
            # removal script clears only that subtree, never the machine's.
            r = subprocess.run(["unshare", "-m", "-n", "-C", "--propagation", "private", "/bin/sh", "-c",
                                UNITS_SCENARIO, "scenario", os.path.join(base, "mnt"), kind, package, systemd, out],
                               capture_output=True, text=True, timeout=240,
                               preexec_fn=lambda: join_cgroup(cgroup))
        if r.returncode != 0:
            raise Failure(f"{kind} ({systemd}): the install and removal scenario failed:\n{r.stdout}{r.stderr}")
        read = lambda name: open(os.path.join(out, name)).read()
        installed = set(read("installed").split())
        if systemd == "systemd":
            want = {"etc/systemd/system/tanvo-netguard.socket", "etc/systemd/system/tanvo-netguard.service",
                    "etc/systemd/system/sockets.target.wants/tanvo-netguard.socket", "usr/bin/tanvo-launcher"}
            check(installed == want, f"{kind}: installed where systemd runs, the socket unit is set up and enabled "
                                     f"({sorted(installed)})")
            check(read("exec") == "ExecStart=/usr/bin/tanvo-netguard --service\n",
                  f"{kind}: the service unit starts the packaged tanvo-netguard ({read('exec')!r})")
            calls = read("calls").splitlines()
            check(calls[:3] == ["daemon-reload", "stop tanvo-netguard.service", "enable --now tanvo-netguard.socket"],
                  f"{kind}: the install enables and starts the socket ({calls})")
            check("disable --now tanvo-netguard.socket" in calls[3:], f"{kind}: the removal disables the socket ({calls})")
        else:
            check(installed == {"usr/bin/tanvo-launcher"},
                  f"{kind}: installed without systemd, nothing is set up ({sorted(installed)})")
            check(read("calls") == "", f"{kind}: without systemd, systemctl is never called ({read('calls')!r})")
        removed = set(read("removed").split())
        check(removed == set(), f"{kind} ({systemd}): the removal takes the units and the update folder away "
                                f"({sorted(removed)})")


def check_installed_tree(build, root, kind):
    for path, mode in FILES.items():
        st = os.stat(root + path)
        check(st.st_mode & 0o7777 == mode and st.st_uid == 0, f"{kind}: {path} installed, mode {mode:o}")
    launcher = os.path.join(root, "usr/bin/tanvo-launcher")
    for name in ("tanvo-netguard", "tanvo-netguard-nft"):
        check(is_stripped_copy(os.path.join(build, "binaries", name), os.path.join(os.path.dirname(launcher), name)),
              f"{kind}: {name} beside the launcher is the bundle's binaries/{name}")
    source = open(os.path.join(SOURCE, "src/nft_helper/main.cpp"), "rb").read()
    check(open(os.path.join(root, "usr/share/doc/tanvo-launcher/tanvo-netguard-nft.cpp"), "rb").read() == source,
          f"{kind}: the rules helper's source goes with it")
    library = os.path.join(root, "usr/lib/tanvo-launcher/app/libtanvo-launcher-app.so")
    check(probe(build, "mark", library) == {"mark": kind}, f"{kind}: the installed application is marked {kind}")
    for path in ("usr/bin/tanvo-launcher", "usr/bin/tanvo-netguard", "usr/bin/tanvo-netguard-nft",
                 "usr/lib/tanvo-launcher/app/libtanvo-launcher-app.so"):
        out = run(["file", "-b", os.path.join(root, path)]).stdout
        check("ELF 64-bit" in out and "not stripped" not in out, f"{kind}: /{path} is stripped")
    check_hardening(kind, root)
    # The gate's executable loads no window library: it needs the C and C++ runtimes only.
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", run(["readelf", "-d", launcher]).stdout)
    check(needed and all(re.match(r"lib(c|m|stdc\+\+|gcc_s)\.so", n) for n in needed),
          f"{kind}: /usr/bin/tanvo-launcher links only the C and C++ runtimes ({needed})")

    entry = open(os.path.join(root, "usr/share/applications/tanvo-launcher.desktop")).read()
    lines = set(entry.splitlines())
    for want in ("MimeType=x-scheme-handler/tanvo;", "Exec=tanvo-launcher %u", "Icon=tanvo-launcher",
                 "Name=Tanvo Launcher", "Type=Application"):
        check(want in lines, f"{kind}: the desktop entry has {want}")
    r = run(["desktop-file-validate", os.path.join(root, "usr/share/applications/tanvo-launcher.desktop")], ok=False)
    check(r.returncode == 0 and not r.stdout.strip(), f"{kind}: desktop-file-validate is silent ({r.stdout!r})")
    for rel, (path, size) in ICONS.items():
        data = open(root + path, "rb").read()
        check(data == open(os.path.join(SOURCE, rel), "rb").read() and png_size(data) == (size, size),
              f"{kind}: {path} is {rel}")
    changelog = gzip.decompress(open(os.path.join(root, "usr/share/doc/tanvo-launcher/changelog.gz"), "rb").read())
    check(changelog.decode().startswith(f"tanvo-launcher ({configured_version(build)})"),
          f"{kind}: the changelog names the version")


def check_hardening(kind, root):
    """Both programs and the application's library are built with the distribution's hardening: full
    RELRO with every symbol bound at start, position-independent executables, the stack protector
    and the checked libc calls of _FORTIFY_SOURCE."""
    for path in ("usr/bin/tanvo-launcher", "usr/bin/tanvo-netguard",
                 "usr/lib/tanvo-launcher/app/libtanvo-launcher-app.so"):
        file = os.path.join(root, path)
        dynamic = run(["readelf", "-dW", file]).stdout
        check(re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) and re.search(r"\(FLAGS_1\).*\bNOW\b", dynamic),
              f"{kind}: /{path} binds every symbol at start (-z now)")
        headers = run(["readelf", "-lW", file]).stdout
        check("GNU_RELRO" in headers, f"{kind}: /{path} has a RELRO segment")
        if path.startswith("usr/bin/"):
            check(re.search(r"\(FLAGS_1\).*\bPIE\b", dynamic), f"{kind}: /{path} is position-independent")
        symbols = run(["readelf", "--dyn-syms", "-W", file]).stdout
        check("__stack_chk_fail" in symbols, f"{kind}: /{path} has the stack protector")
        check(re.search(r"\b__\w+_chk\b", symbols.replace("__stack_chk_fail", "")),
              f"{kind}: /{path} calls the checked libc functions of _FORTIFY_SOURCE")


def is_stripped_copy(original, copy):
    """The helper as packaged is the bundle's file less its symbols: stripping it the same way gives the same bytes."""
    with tempfile.TemporaryDirectory() as d:
        mine = os.path.join(d, "tanvo-netguard")
        shutil.copy(original, mine)
        run(["strip", "--remove-section=.comment", "--remove-section=.note", mine])
        return open(mine, "rb").read() == open(copy, "rb").read()


def probe(build, *args, env=None):
    r = run([os.path.join(build, "packaging_probe"), *args], env=env)
    return json.loads(r.stdout)


def check_service_reads(build, kind, package, version):
    """The guard service's update installer reads the package's name and version, and takes it over an older one."""
    older = probe(build, "metadata", kind, package, "0.2.0")
    check(older == {"name": NAME, "version": version, "update": "accepted"},
          f"{kind}: the guard service reads {NAME} {version} and takes it over 0.2.0 ({older})")
    same = probe(build, "metadata", kind, package, version)
    check(same["update"] == f"{version} is not newer than the installed {version}",
          f"{kind}: the guard service refuses it over the same version ({same['update']!r})")


def check_installed_version(build, kind, version, env):
    got = probe(build, "installed-version", kind, env=env)
    check(got.get("output") == version and got.get("version") == version,
          f"{kind}: installed_version_command {got.get('command')} reads {version} ({got})")


def ask_launchers(build, roots):
    """Starts each installed launcher through WebKitWebDriver and asks it what it is."""
    args = [f"{kind}={root}" for kind, root in roots.items()]
    status = gui.run_in_own_session([sys.executable, os.path.abspath(__file__), "--inner", build, *args], timeout=200)
    if status != 0:
        raise Failure("the installed launchers did not answer as expected")


def inner(build, pairs):
    for pair in pairs:
        kind, root = pair.split("=", 1)
        home = tempfile.mkdtemp(prefix="tanvo-pkg-home-")
        try:
            ask_one(kind, os.path.join(root, "usr/bin/tanvo-launcher"), home)
        finally:
            shutil.rmtree(home, ignore_errors=True)


def ask_one(kind, binary, home):
    env = gui.temp_env(home)
    log_path = os.path.join(home, "driver.log")
    try:
        with gui.driven(binary, env, log_path) as (wd, pid, _):
            gui.wait_for(lambda: wd.script("return document.readyState;") == "complete", "the document")
            check(wd.invoke("plugin:app|bundle_type") == {"ok": kind}, f"the {kind}-installed launcher reports {kind}")
            check(wd.invoke("package_update_mode") == {"ok": True},
                  f"the {kind}-installed launcher: package_update_mode true")
            wd.end()
            gui.wait_for(lambda: not gui.alive(pid), "the launcher to end with the driver's session", timeout=20)
    except Failure:
        print(open(log_path, errors="replace").read()[-4000:])
        raise


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        try:
            inner(sys.argv[2], sys.argv[3:])
        except Failure as e:
            print("FAIL -", e, flush=True)
            return 1
        return 0
    if len(sys.argv) == 4 and sys.argv[2] == "--packages":
        given = os.path.abspath(sys.argv[3])
    elif len(sys.argv) == 2:
        given = None
    else:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="tanvo-packaging-")
    try:
        version = configured_version(build)
        check_bundle_icons()
        packages = found_packages(given) if given else build_packages(build, os.path.join(work, "out"))
        roots = {"deb": check_deb(build, packages["deb"], version, work),
                 "rpm": check_rpm(build, packages["rpm"], version, work)}
        for kind in ("deb", "rpm"):
            check_units(kind, packages[kind], work)
        check(probe(build, "mark", os.path.join(build, "libtanvo-launcher-app.so")) == {"mark": "unknown"},
              "the build's own application stays unknown after packaging")
        ask_launchers(build, roots)
    except Failure as e:
        print("FAIL -", e, flush=True)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok - packaging", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
