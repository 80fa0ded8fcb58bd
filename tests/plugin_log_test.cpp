// The logging plugin's pieces: the record line, rotation and the page record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "framework/plugins/log_plugin.hpp"
#include "support/fifo.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;

TEST(LogRecord, LineFormat) {
  using namespace std::chrono;
  // 2026-01-31 09:05:03 UTC
  auto when = sys_days{year{2026} / 1 / 31} + hours{9} + minutes{5} + seconds{3};
  const struct {
    logger::Level level;
    const char* target;
    const char* line;
  } cases[] = {
      {logger::Level::info, "launcher_lib", "[2026-01-31][09:05:03][INFO][launcher_lib] hello"},
      {logger::Level::warn, "launcher_lib::tray", "[2026-01-31][09:05:03][WARN][launcher_lib::tray] hello"},
      {logger::Level::error, "webview", "[2026-01-31][09:05:03][ERROR][webview] hello"},
  };
  for (auto& c : cases) EXPECT_EQ(logger::format_line(when, c.level, c.target, "hello"), c.line);
}

TEST(LogRecord, FrontendPayload) {
  EXPECT_EQ(framework::log_plugin::frontend_record(logger::Level::error, "x").dump(),
            R"({"level":5,"message":"x"})");
  EXPECT_EQ(framework::log_plugin::frontend_record(logger::Level::warn, "y").dump(),
            R"({"level":4,"message":"y"})");
}

std::vector<fs::path> rotated_in(const fs::path& dir, const fs::path& current) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path() != current) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotatingFile, RotatesBeforeALineWouldPassTheLimitAndKeepsFour) {
  test_support::TempDir dir;
  auto file = dir.path() / "Tanvo Launcher.log";
  framework::log_plugin::RotatingFile log(file, 100, 4);
  std::string line(39, 'a');  // 40 bytes with the line feed
  log.write_line(line);
  log.write_line(line);
  EXPECT_EQ(fs::file_size(file), 80u);
  EXPECT_TRUE(rotated_in(dir.path(), file).empty());
  log.write_line(line);  // 120 > 100: rotate first
  EXPECT_EQ(fs::file_size(file), 40u);
  auto r = rotated_in(dir.path(), file);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(fs::file_size(r[0]), 80u);
  auto name = r[0].filename().string();
  EXPECT_EQ(name.rfind("Tanvo Launcher_", 0), 0u) << name;
  EXPECT_EQ(r[0].extension(), ".log");

  for (int i = 0; i < 12; ++i) log.write_line(line);
  r = rotated_in(dir.path(), file);
  EXPECT_EQ(r.size(), 4u);
  for (auto& p : r) EXPECT_EQ(fs::file_size(p), 80u) << p;
  EXPECT_LE(fs::file_size(file), 100u);
}

TEST(RotatingFile, ContinuesAnExistingFileAndKeepsOtherFiles) {
  test_support::TempDir dir;
  auto file = dir.path() / "App.log";
  test_support::write_file(file, std::string(90, 'x'));
  test_support::write_file(dir.path() / "other.txt", "keep");
  {
    framework::log_plugin::RotatingFile log(file, 100, 1);
    log.write_line("0123456789");  // 90 + 11 > 100: the old content is rotated first
    for (int i = 0; i < 8; ++i) log.write_line("0123456789");  // 99 bytes now
    log.write_line("z");                                       // rotates again
  }
  EXPECT_EQ(test_support::read_file(file), "z\n");
  EXPECT_EQ(test_support::read_file(dir.path() / "other.txt"), "keep");
  auto r = rotated_in(dir.path(), file);
  // One rotated log file kept, plus the unrelated file.
  std::size_t logs = 0;
  for (auto& p : r) logs += p.extension() == ".log";
  EXPECT_EQ(logs, 1u);
  for (auto& p : r) {
    if (p.extension() == ".log") {
      EXPECT_EQ(fs::file_size(p), 99u);  // the newest rotated file stays
    }
  }
}

// Another program of the user put a FIFO (with a reader that never reads, or
// none) where the log file belongs: opening the log answers at once and no
// record is ever written into it.
TEST(RotatingFile, AFifoInTheLogsPlaceHoldsNothing) {
  test_support::TempDir dir;
  auto file = dir.path() / "App.log";
  test_support::Fifo fifo(file);
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    int r = reader ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    EXPECT_TRUE(test_support::ends_within(
        std::chrono::seconds(1),
        [&] {
          framework::log_plugin::RotatingFile log(file, 1 << 20, 4);
          for (int i = 0; i < 2000; ++i) log.write_line(std::string(100, 'x'));  // more than a pipe holds
        },
        [&] { fifo.release(); }))
        << "the log waits on the FIFO";
    if (r >= 0) {
      char c;
      EXPECT_LE(::read(r, &c, 1), 0) << "a record went into the FIFO";
      ::close(r);
    }
  }
}

// A folder that stops being writable (or even searchable) while the log is
// open: rotation fails, the process lives on, every record lands in the current
// file and one line on standard error says so. Runs in a child process as an
// unprivileged user, since root may write anywhere.
TEST(RotatingFile, FailedRotationKeepsWritingToTheCurrentFile) {
  for (mode_t mode : {0555, 0111, 0}) {
    SCOPED_TRACE(fmt::format("folder mode {:o}", mode));
    test_support::TempDir dir;
    fs::path folder = dir.path() / "logs";
    fs::create_directories(folder);
    fs::path file = folder / "App.log";
    fs::path err = dir.path() / "stderr.txt";
    const uid_t nobody = 65534;
    if (geteuid() == 0) {
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the writer must reach its folder
      ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (e < 0 || dup2(e, 2) < 0) _exit(90);
      if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(91);
      try {  // an escaping exception would end the process: the fault this test is about
        framework::log_plugin::RotatingFile log(file, 100, 4);
        log.write_line("first");
        if (chmod(folder.c_str(), mode) != 0) _exit(92);
        for (int i = 0; i < 20; ++i) log.write_line(fmt::format("record {:02} {}", i, std::string(20, 'x')));
      } catch (...) {
        _exit(93);
      }
      chmod(folder.c_str(), 0755);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    chmod(folder.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status)) << "the writer was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = test_support::read_file(file);
    EXPECT_EQ(text.rfind("first\n", 0), 0u);
    for (int i = 0; i < 20; ++i)
      EXPECT_NE(text.find(fmt::format("record {:02} ", i)), std::string::npos) << i;
    EXPECT_EQ(rotated_in(folder, file).size(), 0u);
    std::string said = test_support::read_file(err);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("log rotation of " + file.string() + " failed (", 0), 0u) << said;
  }
}

// The plugin wired to the process logger: file and page per record, and the page's own records.
TEST(LogPlugin, RecordsReachTheFileAndThePageByTheFilter) {
  test_support::TempDir dir;
  framework::Context ctx;
  ctx.product_name = "Tanvo Launcher";
  framework::paths::Paths paths;
  paths.log = dir.path() / "logs";
  test_support::TestApp app(ctx, paths);
  framework::log_plugin::Settings settings;
  settings.frontend_filter = [](logger::Level level, std::string_view target) {
    return (level == logger::Level::error || level == logger::Level::warn) &&
           target.substr(0, 7) != "webview";
  };
  auto plugin = framework::log_plugin::make(settings);
  ASSERT_TRUE(plugin->init(app).ok());

  logger::warn("webview", "page warning");
  logger::info("launcher_lib", "plain info");
  logger::error("launcher_lib", "an error");
  logger::write(logger::Level::debug, "launcher_lib", "dropped debug");
  test_support::Answer answer;
  framework::Call call;
  call.command = "plugin:log|log";
  call.args = {{"level", 4}, {"message", "from the page"}, {"location", "app.ts"}};
  plugin->handle(app, "log", call, answer.responder(call.command));
  EXPECT_EQ(answer.wait(), std::make_pair(true, framework::Json(nullptr)));
  test_support::Answer bad;
  call.args = {{"level", 4}};
  plugin->handle(app, "log", call, bad.responder(call.command));
  EXPECT_EQ(bad.wait(), std::make_pair(false, framework::Json("log: message must be a text")));

  auto text = test_support::read_file(paths.log / "Tanvo Launcher.log");
  EXPECT_NE(text.find("[WARN][webview] page warning\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO][launcher_lib] plain info\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR][launcher_lib] an error\n"), std::string::npos);
  EXPECT_NE(text.find("[WARN][webview:app.ts] from the page\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped debug"), std::string::npos);

  auto events = app.emitted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "log://log");
  EXPECT_EQ(events[0].second.dump(), R"({"level":5,"message":"an error"})");

  // After teardown nothing more goes to the page.
  plugin->teardown(app);
  logger::error("launcher_lib", "after teardown");
  EXPECT_EQ(app.emitted_events().size(), 1u);
}

}  // namespace
