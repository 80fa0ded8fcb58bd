#include "framework/plugins/log_plugin.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "framework/args.hpp"

namespace framework::log_plugin {
namespace fs = std::filesystem;

namespace {

std::string stamp_now() {
  return fmt::format("{:%Y-%m-%d_%H-%M-%S}", fmt::gmtime(std::time(nullptr)));
}

// The log file opened for appending, or -1 (errno set). It never waits (a FIFO
// in its place without a reader is refused at once) and only a regular file
// is ever written, so a FIFO or device there can neither hold the start nor
// stall the program's logging.
int open_append(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The page's level numbers, 1 (trace) to 5 (error), in one table both ways.
constexpr std::array<logger::Level, 5> kLevelByNumber = {logger::Level::trace, logger::Level::debug,
                                                         logger::Level::info, logger::Level::warn,
                                                         logger::Level::error};

// Any number outside the table logs as info.
logger::Level level_from_number(std::int64_t n) {
  if (n < 1 || n > static_cast<std::int64_t>(kLevelByNumber.size())) return logger::Level::info;
  return kLevelByNumber[static_cast<std::size_t>(n - 1)];
}

int number_of_level(logger::Level level) {
  for (std::size_t i = 0; i < kLevelByNumber.size(); ++i)
    if (kLevelByNumber[i] == level) return static_cast<int>(i + 1);
  return 3;
}

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(Settings s) : settings_(std::move(s)) {}

  std::string_view name() const override { return "log"; }

  Result<void> init(App& app) override {
    std::error_code ec;
    fs::create_directories(app.paths().log, ec);
    if (ec) {
      // Without its folder the log still goes to standard output and the page;
      // a log file is no reason to refuse to start.
      logger::error("framework::log", "log folder {}: {}", app.paths().log.string(), ec.message());
    } else {
      file_ = std::make_shared<RotatingFile>(app.paths().log / (app.context().product_name + ".log"),
                                             settings_.max_file_size, settings_.keep_rotated);
      auto file = file_;
      logger::add_sink([file](logger::Level, std::string_view, std::string_view, std::string_view line) {
        file->write_line(line);
      });
    }
    if (settings_.frontend_filter) {
      auto filter = settings_.frontend_filter;
      App* a = &app;
      // The logger keeps its sinks for the life of the process, longer than the
      // app: the app is used only under the gate's lock while it is open.
      auto gate = gate_;
      logger::add_sink([filter, a, gate](logger::Level level, std::string_view target,
                                         std::string_view message, std::string_view) {
        if (!filter(level, target)) return;
        std::lock_guard lock(gate->mu);
        if (gate->open) a->emit("log://log", frontend_record(level, message));
      });
    }
    return ok_result();
  }

  void handle(App&, std::string_view cmd, const Call& call, Responder respond) override {
    if (cmd != "log") return respond.reject(fmt::format("Command {} not found", call.command));
    Args a(call.args, cmd);
    auto message = a.text("message");
    if (!message) return respond.reject(std::move(message).error());
    std::int64_t level = 3;
    if (a.has("level")) {
      auto given = a.integer("level");
      if (!given) return respond.reject(std::move(given).error());
      level = *given;
    }
    // The page's records carry targets of their own, so they never come back to it.
    std::string target = "webview";
    if (auto location = a.given_text("location"); location && !location->empty()) target += ":" + *location;
    logger::write(level_from_number(level), target, *message);
    respond.resolve(nullptr);
  }

  void teardown(App&) override {
    std::lock_guard lock(gate_->mu);
    gate_->open = false;
  }

 private:
  Settings settings_;
  std::shared_ptr<RotatingFile> file_;
  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace

RotatingFile::RotatingFile(fs::path file, std::uint64_t max_size, std::size_t keep)
    : file_(std::move(file)), max_size_(max_size), keep_(keep) {
  fd_ = UniqueFd(open_append(file_));
  struct stat st {};
  if (fd_.valid() && fstat(fd_.get(), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

RotatingFile::~RotatingFile() = default;

void RotatingFile::write_line(std::string_view line) {
  std::string rec(line);
  rec += '\n';
  std::lock_guard lock(mu_);
  if (size_ > 0 && size_ + rec.size() > max_size_) rotate();
  if (!fd_.valid()) return;
  const char* p = rec.data();
  std::size_t left = rec.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void RotatingFile::rotate() {
  // Nothing here may throw or lose the open file: on any failure the records go
  // on into the current file and one line on standard error says why.
  auto fail = [&](const std::string& what, const std::error_code& ec) {
    if (!rotation_failed_)
      std::fprintf(stderr, "log rotation of %s failed (%s: %s); writing on to the current file\n",
                   file_.c_str(), what.c_str(), ec.message().c_str());
    rotation_failed_ = true;
    size_ = 0;  // try again after another full file, not at every record
  };
  auto stem = file_.stem().string();
  auto dir = file_.parent_path();
  auto ext = file_.extension().string();
  std::string base = stem + "_" + stamp_now();
  fs::path target = dir / (base + ext);
  std::error_code ec;
  // Two rotations within one second get a counter so neither overwrites the other.
  for (int i = 1; fs::exists(target, ec) && !ec; ++i) target = dir / (base + "." + std::to_string(i) + ext);
  if (ec) return fail("look up " + target.string(), ec);
  fs::rename(file_, target, ec);
  if (ec) return fail("rename", ec);
  int fresh = open_append(file_);
  if (fresh < 0) {
    std::error_code open_ec(errno, std::generic_category());
    fs::rename(target, file_, ec);  // the old file stays the current one
    return fail("open " + file_.string(), open_ec);
  }
  fd_ = UniqueFd(fresh);
  size_ = 0;
  // After the rename at most `keep_` rotated files stay beside the current one; older ones go.
  std::vector<fs::path> rotated;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    auto name = p.filename().string();
    if (p != file_ && name.rfind(stem + "_", 0) == 0 && p.extension() == ext) rotated.push_back(p);
  }
  // Oldest first: by modification time, then by name (the stamp in it).
  std::sort(rotated.begin(), rotated.end(), [](const fs::path& a, const fs::path& b) {
    std::error_code e1, e2;
    auto ta = fs::last_write_time(a, e1), tb = fs::last_write_time(b, e2);
    if (ta != tb) return ta < tb;
    return a < b;
  });
  while (rotated.size() > keep_) {
    fs::remove(rotated.front(), ec);
    rotated.erase(rotated.begin());
  }
}

Json frontend_record(logger::Level level, std::string_view message) {
  Json j = Json::object();
  j["level"] = number_of_level(level);
  j["message"] = std::string(message);
  return j;
}

std::unique_ptr<Plugin> make(Settings settings) {
  return std::make_unique<LogPlugin>(std::move(settings));
}

}  // namespace framework::log_plugin
