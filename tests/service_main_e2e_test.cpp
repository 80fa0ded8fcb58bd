// tanvo-netguard end to end, as root in private mount and network namespaces:
// tmpfs over /run, the unit folder, /usr/local, /var/lib and /sys/fs/cgroup, so
// nothing of the machine changes (a scenario that needs the real cgroup2
// hierarchy works below a root of the test's own there). systemctl cannot run
// without systemd as PID 1, so a stand-in on PATH records its arguments;
// everything else is real: the executable, systemd-socket-activate, nft, and a
// client running as uid 65534.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/spawn.hpp"
#include "support/cgroup_root.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

const fs::path build = test_support::binary_dir();

// Mounts and files every scenario starts from. $OUT is the test's folder.
const char* prelude = R"SH(
set -eu
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system
mount -t tmpfs -o mode=0755 tmpfs /usr/local
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mount -t tmpfs -o mode=0755 tmpfs /sys/fs/cgroup
: > /sys/fs/cgroup/cgroup.controllers
mkdir -p /usr/local/lib/tanvo /usr/local/bin
install -m 0755 "$BIN" /usr/local/lib/tanvo/tanvo-netguard
install -m 0755 "$CLIENT" /usr/local/bin/netguard_raw_client
ip link set lo up
export PATH="$STUB:/usr/bin:/bin:/usr/sbin:/sbin"
HELPER=/usr/local/lib/tanvo/tanvo-netguard
client() { setpriv --reuid 65534 --regid 65534 --clear-groups /usr/local/bin/netguard_raw_client "$@"; }
# A socket file appears at bind, before the service listens and before it has
# its final mode: scripts wait for what their clients need, not for the file.
cat > /usr/local/bin/wait-listening <<'EOF'
#!/bin/sh
# Up to 5 s until a socket listens at $1 (with mode $2 too, when given).
for i in $(seq 100); do
  if awk -v p="$1" '$4 == "00010000" && $NF == p { f = 1 } END { exit !f }' /proc/net/unix &&
    { [ -z "${2:-}" ] || [ "$(stat -c %a "$1")" = "$2" ]; }; then exit 0; fi
  sleep 0.05
done
exit 1
EOF
chmod 0755 /usr/local/bin/wait-listening
# Moves this shell into the test's own cgroup root ($CGROOT) on the machine's
# cgroup2 hierarchy, which the test removes with all made below it; writes
# $OUT/no-cgroup2 and ends the script where the test could make none.
own_cgroup() {
  umount /sys/fs/cgroup
  if [ -z "${CGROOT:-}" ]; then echo yes > "$OUT/no-cgroup2"; exit 0; fi
  echo $$ > "$CGROOT/cgroup.procs"
}
)SH";

// True once a socket of this network namespace listens at `path`. Its file
// appears at bind, a moment before the service listens.
bool listening_at(const fs::path& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name && flags == "00010000" &&
        name == path.string())
      return true;
  }
  return false;
}

// Records every call; "is-active" answers "inactive" unless $OUT/active exists;
// any call whose arguments equal the text of $OUT/systemctl.fail fails.
const char* systemctl_stub = R"SH(#!/bin/sh
echo "$*" >> "$OUT/systemctl.log"
case "$1" in is-active) [ -e "$OUT/active" ] && exit 0; exit 3;; esac
[ -e "$OUT/systemctl.fail" ] && [ "$*" = "$(cat "$OUT/systemctl.fail")" ] && exit 1
exit 0
)SH";

struct ScriptRun {
  int status = -1;
  std::string out;
  std::string err;
};

class NetguardE2E : public testing::Test {
 protected:
  void SetUp() override {
    stub_ = dir_.path() / "stub";
    fs::create_directories(stub_);
    write_file(stub_ / "systemctl", systemctl_stub);
    fs::permissions(stub_ / "systemctl", fs::perms::owner_all);
  }

  // Runs `script` after the prelude in fresh namespaces; fails the test on a time-out.
  // The script is the first process of its own pid namespace, so whatever it
  // started ends with it, also when the time-out kills it.
  ScriptRun in_namespace(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(90)) {
    fs::path file = dir_.path() / "scenario.sh";
    write_file(file, std::string(prelude) + script);
    spawn::Options o;
    o.argv = {"unshare",       "-m",      "-n",      "-p",         "--fork", "--kill-child", "--mount-proc",
              "--propagation", "private", "/bin/sh", file.string()};
    o.search_path = true;
    o.env = std::vector<std::string>{
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        "OUT=" + out().string(),
        "STUB=" + stub_.string(),
        "BIN=" + (build / "tanvo-netguard").string(),
        "CLIENT=" + (build / "netguard_raw_client").string(),
    };
    if (cgroup_root_ && cgroup_root_->ok()) o.env->push_back("CGROOT=" + cgroup_root_->path().string());
    auto r = spawn::run_capture(o, {.input = std::nullopt, .timeout = limit});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }

  // Gives the scenarios' own_cgroup a cgroup root of this test's own, directly
  // in the machine's cgroup2 hierarchy, removed at the end of the test.
  void own_cgroup_root() {
    if (auto hierarchy = test_support::cgroup2_mount()) cgroup_root_.emplace(*hierarchy);
  }

  fs::path out() const { return dir_.path(); }
  std::string file(const std::string& name) const { return read_file(out() / name); }

  test_support::TempDir dir_;
  fs::path stub_;
  std::optional<test_support::CgroupRunRoot> cgroup_root_;
};

const std::string pong = "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}\n";

std::string expected_service_unit(const std::string& exec) {
  return "[Unit]\nDescription=Tanvo Network "
         "Guard\nRequires=tanvo-netguard.socket\nAfter=tanvo-netguard.socket\n\n"
         "[Service]\nType=simple\nExecStart=" +
         exec + " --service\nRestart=on-failure\n";
}

const std::string expected_socket_unit =
    "[Unit]\nDescription=Tanvo Network Guard socket\n\n[Socket]\nListenStream=/run/tanvo-netguard.sock\n"
    "SocketMode=0666\n\n[Install]\nWantedBy=sockets.target\n";

}  // namespace

TEST_F(NetguardE2E, InstallUnitsWritesUnitsAndEnablesTheSocket) {
  ScriptRun r = in_namespace(R"SH(
umask 000
ln -s /usr/local/lib/tanvo/tanvo-netguard /usr/local/bin/tn
# A unit left world-writable from before must not stay so.
echo old > /etc/systemd/system/tanvo-netguard.service
chmod 0666 /etc/systemd/system/tanvo-netguard.service
set +e
/usr/local/bin/tn --install-units 2> "$OUT/err1"; echo $? > "$OUT/status1"
$HELPER --install-units 2> "$OUT/err2"; echo $? > "$OUT/status2"
set -e
stat -c '%a %U' /etc/systemd/system/tanvo-netguard.socket /etc/systemd/system/tanvo-netguard.service > "$OUT/modes"
cp /etc/systemd/system/tanvo-netguard.socket /etc/systemd/system/tanvo-netguard.service "$OUT/"
ls /etc/systemd/system > "$OUT/listing"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("status1"), "0\n");
  EXPECT_EQ(file("status2"), "0\n");
  EXPECT_EQ(file("err1"), "");
  EXPECT_EQ(file("err2"), "");
  EXPECT_EQ(file("modes"), "644 root\n644 root\n");
  EXPECT_EQ(file("tanvo-netguard.socket"), expected_socket_unit);
  EXPECT_EQ(file("tanvo-netguard.service"), expected_service_unit("/usr/local/lib/tanvo/tanvo-netguard"));
  EXPECT_EQ(file("listing"), "tanvo-netguard.service\ntanvo-netguard.socket\n");
  const std::string calls =
      "daemon-reload\nstop tanvo-netguard.service\nenable --now tanvo-netguard.socket\n";
  EXPECT_EQ(file("systemctl.log"), calls + calls);
}

TEST_F(NetguardE2E, InstallUnitsRefusals) {
  // Each scenario: name, set-up, then the helper to run; prints its status,
  // standard error and what the unit folder holds afterwards.
  ScriptRun r = in_namespace(R"SH(
try() {
  name=$1; shift
  set +e
  "$@" --install-units > /dev/null 2> "$OUT/$name.err"; echo $? > "$OUT/$name.status"
  set -e
  ls -A /etc/systemd/system > "$OUT/$name.units"
  rm -f /etc/systemd/system/*
}
chmod 0775 $HELPER; try group-writable $HELPER; chmod 0755 $HELPER
chmod 0757 /usr/local/lib/tanvo; try folder-writable $HELPER; chmod 0755 /usr/local/lib/tanvo
chmod 0777 /usr/local; try upper-folder-writable $HELPER; chmod 0755 /usr/local
chown 65534 $HELPER; try not-root $HELPER; chown 0 $HELPER
mkdir -p "/usr/local/lib/my tools"; install -m 0755 "$BIN" "/usr/local/lib/my tools/tanvo-netguard"
try blank-in-path "/usr/local/lib/my tools/tanvo-netguard"
mkdir -p "/usr/local/lib/100%"; install -m 0755 "$BIN" "/usr/local/lib/100%/tanvo-netguard"
try percent-in-path "/usr/local/lib/100%/tanvo-netguard"
bad=$(printf '/usr/local/lib/t\377')
mkdir -p "$bad"; install -m 0755 "$BIN" "$bad/tanvo-netguard"
try not-utf8 "$bad/tanvo-netguard"
rm /sys/fs/cgroup/cgroup.controllers
mkdir -p "$OUT/spy"; printf '#!/bin/sh\necho "$*" >> "$OUT/nft.calls"\n' > "$OUT/spy/nft"; chmod 0755 "$OUT/spy/nft"
try no-cgroup /usr/bin/env PATH="$OUT/spy:$PATH" $HELPER
: > /sys/fs/cgroup/cgroup.controllers
# Only the stand-ins on PATH: nft cannot be found.
try no-nft /usr/bin/env PATH="$STUB" $HELPER
# A masked unit is a link to /dev/null; here a link to a file of the test, which must stay as it is.
echo target > "$OUT/link-target"; chmod 0600 "$OUT/link-target"
ln -s "$OUT/link-target" /etc/systemd/system/tanvo-netguard.service
try linked-unit $HELPER
stat -c %a "$OUT/link-target" > "$OUT/link-target.mode"
echo daemon-reload > "$OUT/systemctl.fail"; try reload-fails $HELPER
echo stop tanvo-netguard.service > "$OUT/systemctl.fail"; try stop-fails $HELPER
echo enable --now tanvo-netguard.socket > "$OUT/systemctl.fail"; try enable-fails $HELPER
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    std::string name;
    int status;
    std::string err;
    std::string units;
  };
  const std::string owned = " must be owned by root and not writable by others\n";
  const std::string both = "tanvo-netguard.service\ntanvo-netguard.socket\n";
  const Case cases[] = {
      {"group-writable", 1, "tanvo-netguard: /usr/local/lib/tanvo/tanvo-netguard" + owned, ""},
      {"folder-writable", 1, "tanvo-netguard: /usr/local/lib/tanvo" + owned, ""},
      {"upper-folder-writable", 1, "tanvo-netguard: /usr/local" + owned, ""},
      {"not-root", 1, "tanvo-netguard: /usr/local/lib/tanvo/tanvo-netguard" + owned, ""},
      {"blank-in-path", 1,
       "tanvo-netguard: helper path \"/usr/local/lib/my tools/tanvo-netguard\" cannot be written into a unit "
       "file as "
       "it is\n",
       ""},
      {"percent-in-path", 1,
       "tanvo-netguard: helper path \"/usr/local/lib/100%/tanvo-netguard\" cannot be written into a unit "
       "file as it "
       "is\n",
       ""},
      {"not-utf8", 1, "tanvo-netguard: helper path is not UTF-8\n", ""},
      // Updates need neither: the units go in, and the service answers confinement with the reason.
      {"no-cgroup", 0, "", both},
      {"no-nft", 0, "", both},
      {"linked-unit", 1,
       "tanvo-netguard: unit: /etc/systemd/system/tanvo-netguard.service is a symbolic link\n",
       "tanvo-netguard.service\ntanvo-netguard.socket\n"},
      {"reload-fails", 1, "tanvo-netguard: systemctl daemon-reload failed\n", both},
      {"stop-fails", 0, "", both},
      {"enable-fails", 1, "tanvo-netguard: systemctl enable --now tanvo-netguard.socket failed\n", both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file(c.name + ".status"), std::to_string(c.status) + "\n");
    EXPECT_EQ(file(c.name + ".err"), c.err);
    EXPECT_EQ(file(c.name + ".units"), c.units);
  }
  EXPECT_EQ(file("link-target"), "target\n");
  EXPECT_EQ(file("link-target.mode"), "600\n");
  // Installing the units does not look for nft at all.
  EXPECT_EQ(file("nft.calls"), "");
  // The refusals came before anything ran: systemctl was called by the two
  // machines without confinement and by the last three.
  const std::string calls =
      "daemon-reload\nstop tanvo-netguard.service\nenable --now tanvo-netguard.socket\n";
  EXPECT_EQ(file("systemctl.log"), calls + calls + "daemon-reload\n" + calls + calls);
}

TEST_F(NetguardE2E, ServesUnderSocketActivation) {
  ScriptRun r = in_namespace(R"SH(
# Without cgroup v2 the service still serves: ping and bad lines are answered.
rm /sys/fs/cgroup/cgroup.controllers
S=/run/tanvo-netguard.sock
systemd-socket-activate -l $S $HELPER --service 2> "$OUT/activate.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
/usr/local/bin/wait-listening $S
chmod 0666 $S  # what SocketMode=0666 of the socket unit does
stat -c %i $S > "$OUT/inode.before"
client $S text '{"op":"ping"}\n{"op":"ping"}\n' > "$OUT/ping" 2>"$OUT/ping.err"
client $S text '\n' > "$OUT/empty" 2>/dev/null
client $S text '{"op":"install_update"}\n' > "$OUT/update-no-fields" 2>/dev/null
client $S text '{"op":"apply","tool_dir":"/x","manifest":"m","sig":"s"}\n' > "$OUT/apply" 2>/dev/null
client $S text '{"tool_dir":"/x","op":"remove","other":1}\n' > "$OUT/remove" 2>/dev/null
client $S text '{"op":"apply","tool_dir":"/x","manifest":"m","sig":"s","pid":4294967296}\n' > "$OUT/pid-too-big" 2>/dev/null
client $S huge 17000000 > "$OUT/huge" 2>/dev/null
# One byte every 3 s: the whole line has 2 s, so it is cut without an answer.
client $S trickle 3000 '{"op":"ping"}\n' > "$OUT/slow" 2> "$OUT/slow.time"
client $S text '{"op":"ping"}\n' > "$OUT/after-slow" 2>/dev/null
stat -c %i $S > "$OUT/inode.after"
tr '\0' '\n' < /proc/$pid/cmdline > "$OUT/cmdline"
# systemd's descriptor must not reach the programs the service starts.
awk '/^flags:/ {print $2}' /proc/$pid/fdinfo/3 > "$OUT/fd3.flags"
)SH",
                             std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("ping"), pong);  // one answer only, although two lines came
  EXPECT_EQ(
      file("empty"),
      "{\"status\":\"error\",\"message\":\"bad request: EOF while parsing a value at line 1 column 0\"}\n");
  EXPECT_EQ(
      file("update-no-fields"),
      "{\"status\":\"error\",\"message\":\"bad request: unknown variant `install_update`, expected one of "
      "`ping`, `apply`, `remove` at line 1 column 22\"}\n");
  EXPECT_EQ(file("apply"),
            "{\"status\":\"error\",\"message\":\"cgroup v2 is not available on this system\"}\n");
  EXPECT_EQ(file("remove"),
            "{\"status\":\"error\",\"message\":\"cgroup v2 is not available on this system\"}\n");
  EXPECT_TRUE(
      file("pid-too-big").starts_with("{\"status\":\"error\",\"message\":\"bad request: invalid value: "))
      << file("pid-too-big");
  // 16 MiB were read and decoded as the line: an unterminated string.
  EXPECT_EQ(
      file("huge"),
      "{\"status\":\"error\",\"message\":\"bad request: syntax error while parsing value - invalid string: "
      "missing closing quote; last read: '\\\"" +
          std::string(39, 'a') + "...' at line 1 column 16777216\"}\n");
  EXPECT_EQ(file("slow"), "");
  long slow_ms = std::stol(file("slow.time").substr(std::string("elapsed_ms=").size()));
  EXPECT_GE(slow_ms, 1500);
  EXPECT_LT(slow_ms, 4500);
  EXPECT_EQ(file("after-slow"), pong);
  // The handed-over socket was used as it is, not replaced.
  EXPECT_EQ(file("inode.before"), file("inode.after"));
  EXPECT_EQ(file("cmdline"), "/usr/local/lib/tanvo/tanvo-netguard\n--service\n");
  ASSERT_FALSE(file("fd3.flags").empty());
  EXPECT_NE(std::stoul(file("fd3.flags"), nullptr, 8) & 02000000, 0u) << "fd 3 is not close-on-exec";
}

TEST_F(NetguardE2E, ConfinementRequestsReachTheGuardWhenTheSystemFits) {
  // Own socket this time (no activation): a fresh one with mode 0666 over a stale file.
  ScriptRun r = in_namespace(R"SH(
S=/run/tanvo-netguard.sock
echo stale > $S
umask 077
# Variables meant for another process hand nothing over: the service binds its own socket.
LISTEN_PID=1 LISTEN_FDS=1 $HELPER --service &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
/usr/local/bin/wait-listening $S 666 || true  # a wrong mode is reported by the check below
stat -c %a $S > "$OUT/mode"
client $S text '{"op":"remove","tool_dir":"relative/x"}\n' > "$OUT/remove" 2>/dev/null
client $S text '{"op":"ping"}\n' > "$OUT/ping" 2>/dev/null
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("mode"), "666\n");
  EXPECT_EQ(file("remove"), "{\"status\":\"error\",\"message\":\"not a Tanvo install folder\"}\n");
  EXPECT_EQ(file("ping"), pong);
}

TEST_F(NetguardE2E, OneUsersIdleConnectionsDoNotHoldUpAnotherUser) {
  // uid 65534 fills the listen queue with thousands of idle connections and
  // keeps them open; uid 65533's ping and apply are still answered in time.
  ScriptRun r = in_namespace(R"SH(
S=/run/tanvo-netguard.sock
$HELPER --service &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
/usr/local/bin/wait-listening $S 666
setpriv --reuid 65534 --regid 65534 --clear-groups python3 -c '
import socket, time, errno
held = []
end = time.time() + 12
while time.time() < end and len(held) < 5000:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect("/run/tanvo-netguard.sock")
        held.append(s)
    except OSError:
        s.close()
        time.sleep(0.001)
open("/tmp/held", "w").write(str(len(held)))
time.sleep(12)
' &
hog=$!
sleep 4
other() { setpriv --reuid 65533 --regid 65533 --clear-groups /usr/local/bin/netguard_raw_client "$@"; }
start=$(date +%s%N)
timeout 10 setpriv --reuid 65533 --regid 65533 --clear-groups /usr/local/bin/netguard_raw_client $S text '{"op":"ping"}
' > "$OUT/ping" 2>/dev/null || true
timeout 10 setpriv --reuid 65533 --regid 65533 --clear-groups /usr/local/bin/netguard_raw_client $S text '{"op":"apply","tool_dir":"/none/t/1/install","manifest":"m","sig":"s","pid":1}
' > "$OUT/apply" 2>/dev/null || true
end=$(date +%s%N)
echo $(( (end - start) / 1000000 )) > "$OUT/ms"
wait $hog || true
)SH",
                             std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("ping"), pong);
  EXPECT_EQ(file("apply"),
            "{\"status\":\"error\",\"message\":\"tool folder is not a folder owned by the caller\"}\n");
  EXPECT_LT(std::stol(file("ms")), 5000) << "both answers within the time limit";
}

TEST_F(NetguardE2E, AConfinedToolCannotTakeItsUsersConnectionSlots) {
  // A process inside a tool's confinement, of the launcher's own user (65534),
  // opens connection after connection and holds them; every one of the
  // launcher's pings is still answered, as the service turns such a peer away
  // before it counts against its user. The cgroups lie in a folder of this
  // test's own, seen through a cgroup namespace rooted there.
  own_cgroup_root();
  ScriptRun r = in_namespace(R"SH(
own_cgroup
export HELPER
unshare -C -m --propagation private /bin/sh -eu -c '
mount -t cgroup2 none /sys/fs/cgroup
mkdir -p /sys/fs/cgroup/tanvo-netguard/0123456789abcdef
S=/run/tanvo-netguard.sock
$HELPER --service &
/usr/local/bin/wait-listening $S 666
sh -c "echo \$\$ > /sys/fs/cgroup/tanvo-netguard/0123456789abcdef/cgroup.procs; exec setpriv --reuid 65534 --regid 65534 --clear-groups python3 -c \"
import socket, time
held = []
end = time.time() + 8
while time.time() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(\\\"$S\\\")
        held.append(s)
    except OSError:
        s.close()
    if len(held) > 500:
        held.pop(0).close()
    time.sleep(0.002)
\"" &
hog=$!
sleep 2
for i in 1 2 3 4 5 6 7 8 9 10; do
  timeout 5 setpriv --reuid 65534 --regid 65534 --clear-groups /usr/local/bin/netguard_raw_client $S text "{\"op\":\"ping\"}\n" >> "$OUT/pings" 2>/dev/null || true
done
wait $hog || true
'
)SH",
                             std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  if (!file("no-cgroup2").empty()) GTEST_SKIP() << "this machine lets no test make a cgroup2 folder";
  std::string all;
  for (int i = 0; i < 10; ++i) all += pong;
  EXPECT_EQ(file("pings"), all) << "every ping of the launcher answered";
}

TEST_F(NetguardE2E, PathsInRequestsAreLookedUpWithTheCallersRights) {
  // uid 65534 names paths in apply and remove: one inside a folder only root
  // may search, one missing beside it, a FIFO with a writer waiting for a
  // reader, a device and a folder of root's. Each apply gets the same answer,
  // each remove inside the root-only folder the same as for a missing one,
  // and nothing opened the FIFO.
  ScriptRun r = in_namespace(R"SH(
S=/run/tanvo-netguard.sock
$HELPER --service &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
/usr/local/bin/wait-listening $S 666
install -d -m 0700 /var/lib/secret
install -d -m 0755 /var/lib/secret/tools/t/1/install
chown -R 65534:65534 /var/lib/secret/tools
install -d -m 0755 /run/pub /run/pub/root/t/1/install
mkdir -p /run/pub/own/t/1
mkfifo /run/pub/own/t/1/install
mknod /run/pub/null c 1 3
chown 65534:65534 /run/pub/own/t/1/install /run/pub/null
( exec 3> /run/pub/own/t/1/install; echo opened > "$OUT/fifo" ) &
writer=$!
ask() { client $S text "{\"op\":\"$1\",\"tool_dir\":\"$2\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":1}
" 2>/dev/null; }
for p in /var/lib/secret/tools/t/1/install /var/lib/secret/tools/none/1/install /var/lib/none/t/1/install \
         /run/pub/own/t/1/install /run/pub/null /run/pub/root/t/1/install; do
  echo "$p $(ask apply $p)" >> "$OUT/apply"
done
for p in /var/lib/secret/tools/t/1/install /var/lib/secret/tools/t/2/install; do
  echo "$(client $S text "{\"op\":\"remove\",\"tool_dir\":\"$p\"}
" 2>/dev/null)" >> "$OUT/remove"
done
kill $writer 2>/dev/null || true
[ -e "$OUT/fifo" ] || echo waiting > "$OUT/fifo"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string refused =
      "{\"status\":\"error\",\"message\":\"tool folder is not a folder owned by the caller\"}";
  EXPECT_EQ(file("apply"), "/var/lib/secret/tools/t/1/install " + refused + "\n" +
                               "/var/lib/secret/tools/none/1/install " + refused + "\n" +
                               "/var/lib/none/t/1/install " + refused + "\n" + "/run/pub/own/t/1/install " +
                               refused + "\n" + "/run/pub/null " + refused + "\n" +
                               "/run/pub/root/t/1/install " + refused + "\n");
  const std::string no_search = "{\"status\":\"error\",\"message\":\"tools folder: not found\"}\n";
  EXPECT_EQ(file("remove"), no_search + no_search);
  EXPECT_EQ(file("fifo"), "waiting\n") << "the FIFO was never opened";
}

TEST_F(NetguardE2E, RemoveThroughAnotherProcesssFolderLinksAnswersTheSameWhetherThePathExists) {
  // uid 65534 names paths through /proc/<pid>/cwd and /proc/<pid>/root of a
  // root process whose working folder lies inside a folder only root may
  // search: an install folder that exists there and one that does not. Every
  // answer is the same, so remove tells nothing of what lies there.
  ScriptRun r = in_namespace(R"SH(
S=/run/tanvo-netguard.sock
$HELPER --service &
pid=$!
install -d -m 0700 /var/lib/secret
install -d -m 0755 /var/lib/secret/inside /var/lib/secret/inside/present/t/1/install
( cd /var/lib/secret/inside && exec sleep 1000 ) &
root=$!
trap 'kill $pid $root 2>/dev/null || true' EXIT
/usr/local/bin/wait-listening $S 666
for p in /proc/$root/cwd/present /proc/$root/cwd/absent \
         /proc/$root/root/var/lib/secret/inside/present /proc/$root/root/var/lib/secret/inside/absent; do
  client $S text "{\"op\":\"remove\",\"tool_dir\":\"$p/t/1/install\"}
" >> "$OUT/remove" 2>/dev/null
done
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string one = "{\"status\":\"error\",\"message\":\"tools folder: not found\"}\n";
  EXPECT_EQ(file("remove"), one + one + one + one);
}

TEST_F(NetguardE2E, UninstallRemovesUnitsRulesCgroupsAndSocket) {
  ScriptRun r = in_namespace(R"SH(
echo unit > /etc/systemd/system/tanvo-netguard.socket
echo unit > /etc/systemd/system/tanvo-netguard.service
echo other > /etc/systemd/system/other.service
mkdir -p /sys/fs/cgroup/tanvo-netguard/0123456789abcdef /sys/fs/cgroup/tanvo-netguard/fedcba9876543210
mkdir -p /var/lib/tanvo-netguard/update && echo pkg > /var/lib/tanvo-netguard/update/tanvo-launcher-update.deb
nft add table inet tanvo_netguard
nft add table inet other_table
$HELPER --service &
pid=$!
for i in $(seq 100); do [ -S /run/tanvo-netguard.sock ] && break; sleep 0.05; done
kill $pid; wait $pid || true
[ -S /run/tanvo-netguard.sock ] && echo present > "$OUT/socket.before"
set +e
$HELPER --uninstall extra words > "$OUT/out" 2> "$OUT/err"; echo $? > "$OUT/status"
# A second run finds nothing left and still succeeds.
$HELPER --uninstall > /dev/null 2>&1; echo $? > "$OUT/status2"
set -e
ls -A /etc/systemd/system > "$OUT/units"
ls -A /sys/fs/cgroup > "$OUT/cgroup"
[ -e /run/tanvo-netguard.sock ] || echo gone > "$OUT/run"
nft list tables > "$OUT/tables"
ls /usr/local/lib/tanvo /var/lib/tanvo-netguard/update > "$OUT/kept"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("socket.before"), "present\n");
  EXPECT_EQ(file("status"), "0\n");
  EXPECT_EQ(file("status2"), "0\n");
  EXPECT_EQ(file("err"), "");
  EXPECT_EQ(file("units"), "other.service\n");
  EXPECT_EQ(file("cgroup"), "cgroup.controllers\n");
  EXPECT_EQ(file("run"), "gone\n");
  EXPECT_EQ(file("tables"), "table inet other_table\n");
  EXPECT_EQ(file("kept"),
            "/usr/local/lib/tanvo:\ntanvo-netguard\n\n/var/lib/tanvo-netguard/"
            "update:\ntanvo-launcher-update.deb\n");
  const std::string calls =
      "disable --now tanvo-netguard.socket\nstop tanvo-netguard.service\ndaemon-reload\n";
  EXPECT_EQ(file("systemctl.log"), calls + calls);
}

TEST_F(NetguardE2E, UninstallLeavesABusyCgroup) {
  // A real cgroup2 hierarchy of a namespace's own: a folder holding a process cannot go.
  own_cgroup_root();
  ScriptRun r = in_namespace(R"SH(
own_cgroup
unshare -C -m --propagation private /bin/sh -eu -c '
mount -t cgroup2 none /sys/fs/cgroup
mkdir -p /sys/fs/cgroup/tanvo-netguard/busy /sys/fs/cgroup/tanvo-netguard/idle
sleep 30 & sleeper=$!
echo $sleeper > /sys/fs/cgroup/tanvo-netguard/busy/cgroup.procs
/usr/local/lib/tanvo/tanvo-netguard --uninstall; echo $? > "$OUT/status"
find /sys/fs/cgroup/tanvo-netguard -mindepth 1 -maxdepth 1 -type d -printf "%f\\n" > "$OUT/left"
kill $sleeper; wait $sleeper || true
rmdir /sys/fs/cgroup/tanvo-netguard/busy /sys/fs/cgroup/tanvo-netguard
'
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  if (!file("no-cgroup2").empty()) GTEST_SKIP() << "this machine lets no test make a cgroup2 folder";
  EXPECT_EQ(file("status"), "0\n");
  EXPECT_EQ(file("left"), "busy\n");
}

TEST_F(NetguardE2E, RefusesToConfineInsideACgroupNamespace) {
  // The service's cgroup mount shows a namespace's root, not the hierarchy's:
  // nft would count levels from elsewhere, so apply and remove are refused.
  own_cgroup_root();
  ScriptRun r = in_namespace(R"SH(
own_cgroup
unshare -C -m --propagation private /bin/sh -eu -c '
mount -t cgroup2 none /sys/fs/cgroup
S=/run/tanvo-netguard.sock
/usr/local/lib/tanvo/tanvo-netguard --service &
pid=$!
/usr/local/bin/wait-listening $S 666
C="setpriv --reuid 65534 --regid 65534 --clear-groups /usr/local/bin/netguard_raw_client"
$C $S text "{\"op\":\"ping\"}\n" > "$OUT/ping" 2>/dev/null
$C $S text "{\"op\":\"remove\",\"tool_dir\":\"/x/t/1/install\"}\n" > "$OUT/remove" 2>/dev/null
kill $pid; wait $pid || true
'
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  if (!file("no-cgroup2").empty()) GTEST_SKIP() << "this machine lets no test make a cgroup2 folder";
  EXPECT_EQ(file("ping"), pong);
  EXPECT_EQ(
      file("remove"),
      "{\"status\":\"error\",\"message\":\"the cgroup hierarchy at /sys/fs/cgroup is not the system's root "
      "(is the service inside a cgroup namespace?); apps cannot be confined here\"}\n");
}

TEST_F(NetguardE2E, IdleExitWithAShortPeriod) {
  // The test server runs the same server code with idle 2 s, polled every 1 s, deadline 4 s.
  fs::create_directories(out() / "srv");
  spawn::Options o;
  o.argv = {(build / "netguard_test_server").string(), (out() / "srv").string(), "2", "1", "4"};
  o.in = spawn::Stdio::null;
  auto server = spawn::start(o);
  ASSERT_TRUE(server.ok()) << server.error();
  const fs::path sock = out() / "srv" / "guard.sock";
  for (int i = 0; i < 200 && !listening_at(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(listening_at(sock)) << "the test server never listened";
  auto client = [&](std::vector<std::string> args) {
    spawn::Options c;
    c.argv = {(build / "netguard_raw_client").string(), sock.string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return spawn::run_capture(c, {.input = std::nullopt, .timeout = std::chrono::seconds(30)});
  };
  auto start = std::chrono::steady_clock::now();
  auto ping = client({"text", "{\"op\":\"ping\"}\\n"});
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->out, pong);
  // A connection held open past the idle limit keeps the process alive until it ends (at the 4 s deadline).
  auto held = client({"trickle", "3000", "{\"op\":\"ping\"}\\n"});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->out, "");
  auto after_held = std::chrono::steady_clock::now();
  auto ping2 = client({"text", "{\"op\":\"ping\"}\\n"});
  ASSERT_TRUE(ping2.ok());
  EXPECT_EQ(ping2->out, pong);
  auto status = server->wait();
  auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
  EXPECT_GE(end - start, std::chrono::seconds(5));
  // Idle time is counted in whole seconds and polled every second: 1 to 4 s after the last connection.
  EXPECT_GE(end - after_held, std::chrono::milliseconds(1000));
  EXPECT_LE(end - after_held, std::chrono::milliseconds(4500));
  EXPECT_TRUE(fs::exists(sock));  // nothing is cleaned up on the idle exit
}
