#include "commands/build_install.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/http.hpp"
#include "platform/logger.hpp"
#include "platform/parallel.hpp"
#include "platform/sha256.hpp"
#include "platform/strict_json.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace build_install {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool digest_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

using download::blob_claims;

// The text of a file-system failure of an installation: a full disk (or a full
// quota) in a plain sentence the page can show, anything else the system's text.
std::string disk_error_text(int e) {
  if (e == ENOSPC || e == EDQUOT) return std::string(install::disk_full_text);
  return errno_text(e);
}

// One blob transfer, driven by the multi handle of the lane that runs it.
struct Transfer {
  BuildFileEntry entry;
  fs::path blob, part;
  CURL* easy = nullptr;
  UniqueFd fd;
  sha256::Hasher hasher;
  std::uint64_t written = 0, reported = 0;
  Clock::time_point last_report;
  TransferProgress* progress = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string failure;  // set by the write callback when it stops the body
  long http_status = 0;
  bool claimed = false;

  ~Transfer() {
    fd.reset();
    if (easy) curl_easy_cleanup(easy);
    if (claimed) blob_claims().release(lower(entry.sha256));
  }

  bool open_part() {
    fd = UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      failure = disk_error_text(errno);
      return false;
    }
    last_report = progress->now();
    return true;
  }

  void discard_part() {
    fd.reset();
    std::error_code ec;
    fs::remove(part, ec);
  }
};

size_t on_body(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t->http_status = status;
    return 0;  // the body of a refusal is not read
  }
  if (!t->fd.valid() && !t->open_part()) return 0;
  // Never write past the signed size: an endless body must not fill the disk.
  if (t->written + len > t->entry.size_bytes) {
    t->failure = fmt::format("size mismatch: got {} want {}", t->written + len, t->entry.size_bytes);
    t->discard_part();
    return 0;
  }
  size_t off = 0;
  while (off < len) {
    ssize_t w = ::write(t->fd.get(), data + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->failure = w == 0 ? "failed to write whole buffer" : disk_error_text(errno);
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  t->hasher.update(data, len);
  t->written += len;
  auto now = t->progress->now();
  if (now - t->last_report >= std::chrono::milliseconds(200)) {
    t->progress->report(t->written - t->reported);
    t->reported = t->written;
    t->last_report = now;
  }
  return len;
}

// Finishes a completed transfer: status, digest, size, rename. Returns the error text or "".
std::string finish(Transfer& t, CURLcode rc, std::chrono::seconds stall_limit) {
  if (!t.failure.empty()) return t.failure;
  long status = t.http_status;
  if (!status) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  // Only the connect and stall limits end a transfer by time.
  if (rc == CURLE_OPERATION_TIMEDOUT) return stall_text(stall_limit);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.http_status))
    return http::transfer_error(rc, t.errbuf);
  if (status < 200 || status > 299) return http::status_error(status);
  if (!t.fd.valid() && !t.open_part()) return t.failure;  // an empty body
  if (t.fd.close() != 0) return disk_error_text(errno);
  std::string digest = t.hasher.finish();
  if (!digest_equal(digest, t.entry.sha256)) {
    t.discard_part();
    return fmt::format("sha256 mismatch: got {} want {}", digest, t.entry.sha256);
  }
  if (t.written != t.entry.size_bytes) {
    t.discard_part();
    return fmt::format("size mismatch: got {} want {}", t.written, t.entry.size_bytes);
  }
  std::error_code ec;
  fs::rename(t.part, t.blob, ec);
  if (ec) return ec.message();
  t.progress->report(t.written - t.reported);
  t.reported = t.written;
  return "";
}

bool blob_present(const fs::path& blob, std::uint64_t size) {
  std::error_code ec;
  auto s = fs::file_size(blob, ec);
  return !ec && s == size;
}

// Older versions named a blob by its digest as the entry wrote it; such a blob
// of the right size is moved to its lower-case name (assembly re-hashes it like
// any other). Anything else under an old name is left alone and fetched anew.
void adopt_legacy_blob(const fs::path& cache, const BuildFileEntry& e, const fs::path& blob) {
  const std::string& given = e.sha256;
  if (given.size() < 2 || given == lower(given)) return;
  fs::path old = cache / given.substr(0, 2) / given;
  if (!blob_present(old, e.size_bytes)) return;
  std::error_code ec;
  fs::create_directories(blob.parent_path(), ec);
  if (!ec) fs::rename(old, blob, ec);
}

// After a reinstall into another install root the tree the old record named is
// no longer any record's: remove it (and its version folder when that is left
// empty). Other versions in the same root stay, as they always do.
void remove_moved_install(const std::string& tool_id, const std::string& old_dir, const fs::path& new_root,
                          const fs::path& new_dir) {
  fs::path dir(old_dir);
  auto parts = install::check_uninstall_dir(tool_id, dir);
  if (!parts) return;
  if (parts->root.lexically_normal() == new_root.lexically_normal()) return;
  const fs::path version_dir = parts->root / parts->tool / parts->version;
  // Never a folder that holds the new tree.
  auto inside = new_dir.lexically_normal().lexically_relative((version_dir / "install").lexically_normal());
  if (!inside.empty() && *inside.begin() != "..") return;
  std::error_code ec;
  fs::remove_all(version_dir / "install", ec);
  if (ec) {
    logger::warn("launcher_lib::build_install", "old install folder {} not removed: {}", utf8::lossy(old_dir),
                 ec.message());
    return;
  }
  fs::remove(version_dir, ec);  // only when empty
}

}  // namespace

TransferProgress::TransferProgress(OnProgress on_progress, Now now)
    : on_progress_(std::move(on_progress)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      window_start_(now_()),
      last_emit_(window_start_) {}

void TransferProgress::report(std::uint64_t delta) {
  std::lock_guard lock(mu_);
  // Counted under the lock, so the events of several lanes never go backwards.
  std::uint64_t before = fetched_.fetch_add(delta);
  window_bytes_ += delta;
  auto now = now_();
  auto e = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_).count();
  if (e >= 200) {
    double v = static_cast<double>(window_bytes_) * 1000.0 / static_cast<double>(e);
    speed_bps_ = v >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(v);
  }
  if (std::chrono::duration<double>(now - window_start_).count() > 1.0) {
    window_start_ = now;
    window_bytes_ = 0;
  }
  if (now - last_emit_ >= std::chrono::milliseconds(200)) {
    last_emit_ = now;
    if (on_progress_) on_progress_(before + delta, speed_bps_);
  }
}

Clock::time_point TransferProgress::now() const {
  // Under the lock: a reading of the clock never falls between report's own
  // reading and the event it gives.
  std::lock_guard lock(mu_);
  return now_();
}

std::uint64_t TransferProgress::speed() {
  std::lock_guard lock(mu_);
  return speed_bps_;
}

fs::path blob_cache_path(const fs::path& cache, std::string_view digest) {
  // Digests are compared ignoring case everywhere, so one content has one name.
  std::string name = lower(digest);
  return cache / name.substr(0, 2) / name;
}

DownloadPlan plan_downloads(const std::vector<BuildFileEntry>& entries, const fs::path& cache) {
  DownloadPlan plan;
  std::set<std::string> wanted;
  for (const auto& e : entries) {
    fs::path blob = blob_cache_path(cache, e.sha256);
    if (!blob_present(blob, e.size_bytes)) adopt_legacy_blob(cache, e, blob);
    if (blob_present(blob, e.size_bytes)) {
      plan.cached.push_back(e);
    } else if (wanted.insert(lower(e.sha256)).second) {
      plan.to_fetch.push_back(e);
    } else {
      plan.cached.push_back(e);
    }
  }
  return plan;
}

namespace {

// One fetch's blobs and how it is going, shared by its lanes: each lane is a
// thread with a multi handle of its own (and so its own connection, reused
// from blob to blob) that runs one transfer at a time, receiving, writing and
// hashing its body, so the fetch's writes and hashes run side by side.
struct Fetch {
  Fetch(const fs::path& cache, const download::CancelFlag& cancel, TransferProgress& progress,
        std::chrono::seconds stall_limit)
      : cache(cache), cancel(cancel), progress(progress), stall_limit(stall_limit) {}

  const fs::path& cache;
  const download::CancelFlag& cancel;
  TransferProgress& progress;
  const std::chrono::seconds stall_limit;

  std::mutex mu;
  std::deque<const BuildFileEntry*> waiting;  // in list order, not yet taken by a lane
  std::vector<CURLM*> lanes;                  // the lanes' handles, woken when the fetch ends
  std::optional<std::string> failure;         // the first transfer's failure
  bool cancelled = false;
  std::atomic<bool> ended{false};  // failed or cancelled: every lane stops where it is

  // Ends the fetch for every lane, with the first failure (or as cancelled,
  // without one); a later end changes nothing.
  void end(std::optional<std::string> text) {
    std::lock_guard lock(mu);
    if (ended) return;
    if (text)
      failure = std::move(text);
    else
      cancelled = true;
    ended = true;
    for (CURLM* m : lanes) curl_multi_wakeup(m);
  }

  // True once the fetch has ended, or the cancel flag is set (which ends it).
  bool over() {
    if (ended) return true;
    if (!download::is_cancelled(cancel)) return false;
    end(std::nullopt);
    return true;
  }
};

// What a lane takes next.
enum class Next { transfer, wait, none };

// The first waiting blob that no other installation is fetching right now,
// claimed for `out`; `wait` when every waiting blob is claimed elsewhere.
Next take(Fetch& f, std::unique_ptr<Transfer>& out) {
  std::lock_guard lock(f.mu);
  for (auto it = f.waiting.begin(); it != f.waiting.end(); ++it) {
    const BuildFileEntry& e = **it;
    if (!blob_claims().try_claim(lower(e.sha256))) continue;
    auto t = std::make_unique<Transfer>();
    t->claimed = true;
    t->entry = e;
    t->progress = &f.progress;
    t->blob = blob_cache_path(f.cache, e.sha256);
    t->part = fs::path(t->blob.string() + ".part");
    f.waiting.erase(it);
    out = std::move(t);
    return Next::transfer;
  }
  return f.waiting.empty() ? Next::none : Next::wait;
}

// Sets up one transfer: its body streamed into the part file beside the blob.
Result<void> prepare(Fetch& f, Transfer& t) {
  std::error_code ec;
  fs::create_directories(t.blob.parent_path(), ec);
  if (ec) return err(disk_error_text(ec.value()));
  t.easy = TRY(http::new_handle());
  curl_easy_setopt(t.easy, CURLOPT_URL, t.entry.url.c_str());
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger writes and hash updates
  // A server that sends nothing for this long (or never lets a connection be
  // made) ends the transfer, so a download never sits at a still figure.
  const long stall = static_cast<long>(f.stall_limit.count());
  curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT, stall);
  curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, stall);
  return ok_result();
}

// Runs one transfer on a lane's handle to its end and moves its blob into
// place. Fails with the transfer's text; a transfer that the end of the fetch
// (another's failure, a cancel) stops is dropped with its part file and gives
// nullopt.
std::optional<Result<void>> run_transfer(Fetch& f, CURLM* multi, Transfer& t) {
  if (auto ready = prepare(f, t); !ready) return ready;
  curl_multi_add_handle(multi, t.easy);
  std::optional<CURLcode> done;
  for (;;) {
    int still = 0;
    curl_multi_perform(multi, &still);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
      if (msg->msg == CURLMSG_DONE) done = msg->data.result;
    if (f.over()) {
      curl_multi_remove_handle(multi, t.easy);
      t.discard_part();
      return std::nullopt;
    }
    if (done) break;
    // Wakes at least every 100 ms, so a cancel acts at once even on a stalled server.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi, t.easy);
  std::string failure = finish(t, *done, f.stall_limit);
  if (failure.empty()) return ok_result();
  t.discard_part();
  return err(std::move(failure));
}

// One lane: takes the waiting blobs one after the other until none is left or
// the fetch has ended; a failure ends the fetch for every lane.
void run_lane(Fetch& f) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return f.end("http client: curl_multi_init failed");
  {
    std::lock_guard lock(f.mu);
    f.lanes.push_back(multi.get());
  }
  while (!f.over()) {
    std::unique_ptr<Transfer> t;
    Next next = take(f, t);
    if (next == Next::none) break;
    if (next == Next::wait) {  // another installation is fetching them: look again soon
      curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
      continue;
    }
    if (blob_present(t->blob, t->entry.size_bytes)) {  // that installation brought it in
      f.progress.report(t->entry.size_bytes);
      continue;
    }
    auto ran = run_transfer(f, multi.get(), *t);
    if (ran && !*ran) f.end(std::move(*ran).error());
  }
  std::lock_guard lock(f.mu);  // no wake-up may reach the handle once it is gone
  f.lanes.erase(std::find(f.lanes.begin(), f.lanes.end(), multi.get()));
}

}  // namespace

Result<FetchEnd> download_files_to_cache(const std::vector<BuildFileEntry>& to_fetch, const fs::path& cache,
                                         const download::CancelFlag& cancel, const OnProgress& on_progress,
                                         int max_parallel, const Now& now, std::chrono::seconds stall_limit) {
  // Checks that a client can be made at all, also when nothing is fetched.
  CURL* probe = TRY(http::new_handle());
  curl_easy_cleanup(probe);
  TransferProgress progress(on_progress, now);
  if (download::is_cancelled(cancel)) return FetchEnd::cancelled;

  Fetch f(cache, cancel, progress, stall_limit);
  for (const auto& e : to_fetch) f.waiting.push_back(&e);
  const std::size_t lanes =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(1, max_parallel)), to_fetch.size());
  auto lane = [&] { run_lane(f); };
  // A lane ends only when no blob is left, so the calling thread's lane also
  // fetches the share of any lane the system refused to start.
  parallel::run(lanes ? lanes - 1 : 0, lane, [&] {
    if (lanes) lane();
  });
  if (f.failure) return err(std::move(*f.failure));
  if (f.cancelled) return FetchEnd::cancelled;
  if (on_progress) on_progress(progress.fetched(), progress.speed());
  return FetchEnd::complete;
}

std::optional<FreeSpace> free_space(const fs::path& path) {
  fs::path p = path;
  struct stat st {};
  for (;;) {
    if (p.empty()) return std::nullopt;
    if (::stat(p.c_str(), &st) == 0) break;
    fs::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = parent;
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
  return FreeSpace{std::to_string(static_cast<unsigned long long>(st.st_dev)),
                   static_cast<std::uint64_t>(vfs.f_frsize) * static_cast<std::uint64_t>(vfs.f_bavail)};
}

SpaceShortfall space_missing(const std::vector<MissingSpace>& needs) {
  constexpr std::uint64_t margin = 536870912;  // 512 MiB
  std::vector<MissingSpace> groups;
  for (const auto& n : needs) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const MissingSpace& m) { return m.device == n.device; });
    if (g == groups.end())
      groups.push_back(n);
    else
      g->needed_bytes += n.needed_bytes;
  }
  SpaceShortfall out;
  for (const auto& g : groups) {
    if (g.needed_bytes == 0) continue;
    std::uint64_t want = g.needed_bytes + margin;
    if (want <= g.free_bytes) continue;
    out.needed_bytes += want;
    out.margin_bytes += margin;
    out.free_bytes += g.free_bytes;
  }
  return out;
}

Result<void> check_free_space(const std::vector<SpaceNeed>& needs) {
  std::vector<MissingSpace> triples;
  for (const auto& n : needs) {
    auto fs = free_space(n.path);
    if (!fs) return {};
    triples.push_back({fs->device, fs->free_bytes, n.needed_bytes});
  }
  auto lack = space_missing(triples);
  if (lack.needed_bytes == 0) return {};
  // The margin is named, so that a small tool's need does not read as a mistake.
  constexpr std::uint64_t MiB = 1048576;
  return err(
      "Not enough disk space: installing needs {} MB, including {} MB kept free for your system, and {} MB "
      "are "
      "free. Free up space or choose another install folder in Settings.",
      (lack.needed_bytes + MiB - 1) / MiB, lack.margin_bytes / MiB, lack.free_bytes / MiB);
}

VerifiedCopy copy_hashing(int from, int to, char* buffer, std::size_t size,
                          const download::CancelFlag* cancel) {
  VerifiedCopy out;
  sha256::Hasher hasher;
  unsigned char head[4];
  std::size_t head_len = 0;
  for (;;) {
    if (cancel && download::is_cancelled(*cancel)) {
      out.error = ECANCELED;
      return out;
    }
    ssize_t n = ::read(from, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      return out;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && head_len < sizeof head; ++i)
      head[head_len++] = static_cast<unsigned char>(buffer[i]);
    // The bytes hashed are the bytes written, from this one buffer.
    hasher.update(buffer, static_cast<std::size_t>(n));
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buffer + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        out.error = w < 0 ? errno : EIO;
        return out;
      }
      off += w;
    }
    out.size += static_cast<std::uint64_t>(n);
  }
  out.digest = hasher.finish();
  out.elf = head_len == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  return out;
}

namespace {

// The buffer of each copying thread. Up to one thread per core copies, so a
// small buffer keeps an installation's memory low; it also stays in the core's
// cache between the read, the hash and the write, which makes it no slower.
constexpr std::size_t copy_buffer_size = 256 * 1024;

// One entry's file in `folder`, copied from its blob through one descriptor and
// hashed on the way: a blob swapped or changed at any moment is never
// installed. A blob whose bytes are wrong is deleted.
Result<void> copy_entry(const BuildFileEntry& e, const fs::path& blob, const fs::path& dest, char* buffer,
                        std::size_t size, const download::CancelFlag* cancel) {
  int open_error = 0;
  auto in = file_io::open_regular(blob, &open_error);
  if (!in && open_error == ENOENT) return err("missing blob in cache: {}", e.sha256);
  if (!in) return err("open {}: {}", blob.string(), in.error());
  if (!in->valid()) return err("open {}: not a regular file", blob.string());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return err(errno_text(errno));
  const mode_t mode = st.st_mode & 07777;
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::open(dest.c_str(), kCreate, mode));
  if (!out.valid() && errno == EEXIST) {
    ::unlink(dest.c_str());  // a path the signed list names twice: the later entry is the file
    out = UniqueFd(::open(dest.c_str(), kCreate, mode));
  }
  if (!out.valid()) return err(disk_error_text(errno));
  auto discard = [&] {
    out.reset();
    ::unlink(dest.c_str());
  };
  VerifiedCopy copied = copy_hashing(in->get(), out.get(), buffer, size, cancel);
  if (copied.error) {
    discard();
    if (copied.error == ECANCELED) return err("cancelled");
    return err(disk_error_text(copied.error));
  }
  if (!digest_equal(copied.digest, e.sha256)) {
    discard();
    std::error_code ec;
    fs::remove(blob, ec);
    return err("blob hash mismatch: cache={} expected={}", copied.digest, e.sha256);
  }
  // Exactly the blob's bits (no umask), or 0755 for what is to run.
  if (::fchmod(out.get(), e.executable || copied.elf ? 0755 : mode) != 0) return err(errno_text(errno));
  if (out.close() != 0) {
    int error = errno;
    ::unlink(dest.c_str());
    return err(disk_error_text(error));
  }
  return ok_result();
}

}  // namespace

Result<std::uint64_t> assemble_tree(const std::vector<BuildFileEntry>& entries, const fs::path& cache,
                                    const fs::path& folder, const download::CancelFlag* cancel) {
  // Paths and folders first, in entry order; then one job per destination (a
  // path the signed list names twice is copied in order by one job, the later
  // entry last), the jobs side by side.
  std::vector<fs::path> dests;
  std::map<fs::path, std::size_t> job_of;
  std::vector<std::vector<std::size_t>> jobs;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string rel = TRY(trusted::validate_relative_path(entries[i].path));
    dests.push_back(folder / rel);
    std::error_code ec;
    fs::create_directories(dests.back().parent_path(), ec);
    if (ec) return err(disk_error_text(ec.value()));
    auto [at, fresh] = job_of.try_emplace(dests.back(), jobs.size());
    if (fresh) jobs.emplace_back();
    jobs[at->second].push_back(i);
    sum += entries[i].size_bytes;
  }
  std::vector<std::optional<Result<void>>> done(entries.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    std::unique_ptr<char[]> buffer(new char[copy_buffer_size]);
    for (std::size_t k; !failed && (k = next.fetch_add(1)) < jobs.size();) {
      for (std::size_t i : jobs[k]) {
        const auto& e = entries[i];
        done[i].emplace(copy_entry(e, blob_cache_path(cache, e.sha256), dests[i], buffer.get(),
                                   copy_buffer_size, cancel));
        if (!*done[i]) {
          failed = true;
          break;
        }
      }
    }
  };
  // About a thread per MiB, up to one per core: small trees stay on the calling thread.
  std::size_t workers =
      std::min<std::size_t>({sha256::default_threads(), jobs.size(),
                             static_cast<std::size_t>(std::max<std::uint64_t>(1, sum >> 20))});
  parallel::run(workers ? workers - 1 : 0, work, [&] {
    if (!jobs.empty()) work();
  });
  if (cancel && download::is_cancelled(*cancel)) return err("cancelled");
  for (auto& d : done)  // the first failure in entry order
    if (d && !*d) return Err{std::move(*d).error()};
  return sum;
}

Result<std::vector<BuildFileEntry>> reconcile_signed_files(
    const std::vector<trusted::SignedFile>& signed_files, const std::vector<BuildFileEntry>& response_files) {
  std::map<std::string, std::string> urls;
  for (const auto& f : response_files) urls.try_emplace(lower(f.sha256), f.url);
  std::vector<BuildFileEntry> out;
  for (const auto& s : signed_files) {
    auto it = urls.find(lower(s.sha256));
    if (it == urls.end()) return err("no download url for signed file {} ({})", s.path, s.sha256);
    out.push_back(BuildFileEntry{s.path, s.sha256, s.size_bytes, s.executable, it->second});
  }
  return out;
}

std::string stall_text(std::chrono::seconds limit) {
  return fmt::format(
      "Download stalled: no data arrived for {} seconds. Check your internet connection and try again.",
      limit.count());
}

Json progress_event(std::string_view tool_id, std::uint64_t downloaded, std::optional<std::uint64_t> total,
                    std::uint64_t speed_bps, std::string_view state) {
  Json j = Json::object();
  j["tool_id"] = tool_id;
  j["downloaded"] = downloaded;
  j["total"] = total ? Json(*total) : Json(nullptr);
  j["speed_bps"] = speed_bps;
  j["state"] = state;
  return j;
}

void emit_cancelled(const InstallEnv& env, std::string_view tool_id) {
  if (env.emit) env.emit("download://progress", progress_event(tool_id, 0, std::nullopt, 0, "cancelled"));
}

namespace {

// One installation as its steps see it.
struct Run {
  const InstallEnv& env;
  const InstallArgs& args;
  const download::CancelFlag& cancel;

  void emit(std::string name, Json payload) const {
    if (env.emit) env.emit(std::move(name), std::move(payload));
  }
};

// Ends the step with "cancelled" once the installation is cancelled, and tells the page.
Result<void> not_cancelled(const Run& run) {
  if (!download::is_cancelled(run.cancel)) return ok_result();
  emit_cancelled(run.env, run.args.tool_id);
  return err("cancelled");
}

// The blob cache below the local data folder, made when missing.
Result<fs::path> blob_cache(const InstallEnv& env) {
  if (env.local_data.empty()) return err("local data folder unknown");
  fs::path cache = env.local_data / "cache" / "blobs";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return err(disk_error_text(ec.value()));
  return cache;
}

// One manifest request's body. Both manifest requests watch the cancel flag,
// so a cancel (or the removal of all local data) ends an installation waiting
// on a silent server at once.
Result<std::string> fetch_text(const Run& run, const std::string& url, std::vector<http::Header> headers) {
  http::GetOptions options;
  options.headers = std::move(headers);
  options.cancel = run.cancel.get();
  options.connect_timeout_secs = static_cast<long>(run.env.stall_limit.count());
  options.stall_timeout_secs = options.connect_timeout_secs;
  options.stalled = stall_text(run.env.stall_limit);
  auto got = http::get(url, options);
  TRY(not_cancelled(run));
  if (!got) return err(got.error());
  return std::move(got->body);
}

// The build-manifest response, asked for with the user's tokens.
Result<trusted::BuildManifestResponse> fetch_build_response(const Run& run) {
  std::vector<http::Header> headers;
  if (run.args.auth_token) headers.push_back({"Authorization", "Bearer " + *run.args.auth_token});
  if (run.args.device_token) headers.push_back({"X-Tanvo-Device", *run.args.device_token});
  std::string body = TRY(fetch_text(run, run.args.manifest_url, std::move(headers)));
  auto response = trusted::read_build_manifest_response(body);
  if (!response) return err("manifest parse: {}", response.error());
  return std::move(response).value();
}

// The signed manifest as fetched, and what its signature vouches for.
struct SignedBuild {
  trusted::SignedRecord record;
  trusted::SignedManifest manifest;
};

// The signed manifest the response names: its digest as the response states
// it, its signature checked against the trust keys, and the same build as the
// response describes.
Result<SignedBuild> fetch_signed_manifest(const Run& run, const trusted::BuildManifestResponse& response) {
  std::string body = TRY(fetch_text(run, response.manifest_url, {}));
  std::string digest = sha256::hash_bytes(body);
  if (!digest_equal(digest, response.manifest_sha))
    return err("manifest sha mismatch: got {} want {}", digest, response.manifest_sha);
  trusted::SignedRecord record = trusted::SignedRecord::make(body, response.manifest_sig);
  trusted::SignedManifest manifest = TRY(record.open(run.env.trust_keys));
  if (manifest.version != response.version || manifest.os != response.os || manifest.arch != response.arch)
    return err("signed manifest mismatch: signed {}/{}/{} vs response {}/{}/{}", manifest.version,
               manifest.os, manifest.arch, response.version, response.os, response.arch);
  return SignedBuild{std::move(record), std::move(manifest)};
}

// Where the build goes: the install root and the version's install folder in it.
struct Target {
  fs::path root;
  fs::path install_dir;
};

// The install folder, checked against what the signed manifest allows.
Result<Target> install_target(const Run& run, const std::string& version,
                              const trusted::SignedManifest& manifest) {
  Target target;
  target.root = TRY(download::install_root(run.env.local_data, run.args.install_root_override));
  target.install_dir = target.root / run.args.tool_id / version / "install";
  TRY(manifest.check_install(run.args.tool_id, target.install_dir));
  TRY(manifest.entrypoint_in(target.install_dir));
  return target;
}

std::uint64_t total_size(const std::vector<BuildFileEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size_bytes;
  return total;
}

// Fetches the blobs the cache lacks, when the disks have room for them and the
// installed tree, and tells the page the progress over the whole build.
Result<void> fill_blob_cache(const Run& run, const std::vector<BuildFileEntry>& entries,
                             const fs::path& cache, const fs::path& root) {
  const std::string& tool_id = run.args.tool_id;
  std::uint64_t total = total_size(entries);
  DownloadPlan plan = plan_downloads(entries, cache);
  std::uint64_t fetch_bytes = total_size(plan.to_fetch), cached_bytes = total_size(plan.cached);
  TRY(check_free_space({{cache, fetch_bytes}, {root, total}}));

  run.emit("download://progress", progress_event(tool_id, cached_bytes, total, 0, "running"));
  auto on_progress = [&](std::uint64_t got, std::uint64_t speed) {
    run.emit("download://progress", progress_event(tool_id, cached_bytes + got, total, speed, "running"));
  };
  auto end =
      TRY(download_files_to_cache(plan.to_fetch, cache, run.cancel, on_progress, 6, {}, run.env.stall_limit));
  if (end == FetchEnd::cancelled) {
    emit_cancelled(run.env, tool_id);
    return err("cancelled");
  }
  return ok_result();
}

// The build's tree, assembled in a staging folder beside the install folder
// from the verified blobs. The folder (and its note) goes with this object,
// whatever it holds by then: the new tree after a failure, the old one after a swap.
class StagedTree {
 public:
  explicit StagedTree(install::Staging staging) : staging_(std::move(staging)) {}
  ~StagedTree() { install::end_staging(staging_); }
  StagedTree(const StagedTree&) = delete;
  StagedTree& operator=(const StagedTree&) = delete;
  const fs::path& folder() const { return staging_.folder; }
  std::uint64_t size = 0;  // the sum of the signed sizes

 private:
  install::Staging staging_;
};

// Assembles the tree beside `install_dir`; the install folder itself is not
// touched. A cancel (an uninstall of the tool, say) stops it between files.
Result<std::unique_ptr<StagedTree>> stage_tree(const Run& run, const std::vector<BuildFileEntry>& entries,
                                               const fs::path& cache, const fs::path& install_dir) {
  int error = 0;
  auto staging = install::begin_staging(install::manifests_dir(run.env.local_data), run.args.tool_id,
                                        install_dir, &error);
  if (!staging) return err(error == ENOSPC || error == EDQUOT ? disk_error_text(error) : staging.error());
  auto staged = std::make_unique<StagedTree>(std::move(staging).value());
  auto size = assemble_tree(entries, cache, staged->folder(), &run.cancel);
  if (!size) {
    TRY(not_cancelled(run));
    return Err{std::move(size).error()};
  }
  staged->size = *size;
  install::strip_marks_recursive(staged->folder());
  return staged;
}

// The install record of the tree staged in `tree` that goes to `install_dir`,
// with the snapshot its later checks compare against (a rename keeps the times).
install::InstallManifest install_record(const Run& run, const std::string& version, const fs::path& tree,
                                        const fs::path& install_dir,
                                        const std::vector<BuildFileEntry>& entries, std::uint64_t size) {
  std::vector<integrity::SnapshotEntry> snapshot;
  for (const auto& e : entries) snapshot.push_back({e.path, e.sha256, e.size_bytes});
  install::InstallManifest m;
  m.tool_id = run.args.tool_id;
  m.version = version;
  m.install_dir = utf8::lossy(install_dir.string());
  m.installed_at = run.env.now_secs ? run.env.now_secs()
                                    : std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
  m.size_bytes = size;
  m.files = integrity::snapshot_installed(tree, snapshot);
  return m;
}

// Puts the tree at `fresh` in the place of `target` in one step, so a reader
// finds the old tree or the new one, never a mixture. True when an old tree
// stood there: `fresh` then holds it. Fails with the system's error number.
Result<bool> swap_in(const fs::path& fresh, const fs::path& target, int& error) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return false;
  if (errno == EEXIST && ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    return true;
  if (errno != EINVAL) {
    error = errno;
    return err(errno_text(error));
  }
  // A file system without those renames: the old tree aside, the new one in, then the old one
  // where the new one was (the install folder is missing for that moment only).
  fs::path aside = fresh;
  aside += ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT && ::rename(fresh.c_str(), target.c_str()) == 0) return false;
    error = errno;
    return err(errno_text(error));
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    error = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return err(errno_text(error));
  }
  (void)::rename(aside.c_str(), fresh.c_str());
  return true;
}

// Undoes swap_in: the old tree back in place (or the place empty again), the new one in `fresh`.
void swap_back(const fs::path& fresh, const fs::path& target, bool had_old) {
  int error = 0;
  if (had_old) {
    (void)swap_in(fresh, target, error);  // an exchange again
  } else {
    (void)::rename(target.c_str(), fresh.c_str());
  }
}

// The signed record as it stands, to put back when the new records cannot both be written.
std::optional<std::string> signed_record_now(const fs::path& records, const std::string& tool_id) {
  auto bytes = install::read_record_file(install::signed_record_file(records, tool_id));
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// Writes the signed record and the install record; when the second fails, the
// signed record is put back as it was, so the records stay the earlier ones.
Result<void> write_records(const Run& run, const trusted::SignedRecord& record,
                           const install::InstallManifest& m) {
  const std::string& tool_id = run.args.tool_id;
  fs::path records = install::manifests_dir(run.env.local_data);
  auto earlier = signed_record_now(records, tool_id);
  TRY(install::write_signed_record(records, tool_id, record));
  auto written = install::write_install_manifest(records, m);
  if (written) return ok_result();
  const fs::path signed_file = install::signed_record_file(records, tool_id);
  if (earlier) {
    (void)file_io::write_replace(signed_file, *earlier, {.mode = std::nullopt});
  } else {
    ::unlink(signed_file.c_str());
  }
  return written;
}

// The staged tree becomes the install folder and its records are written; on
// any failure the old tree and its records are put back as they were. The tree
// an earlier record named in another install root goes afterwards.
Result<void> put_in_place(const Run& run, const StagedTree& staged, const trusted::SignedRecord& record,
                          const install::InstallManifest& m, const Target& target) {
  fs::path records = install::manifests_dir(run.env.local_data);
  auto previous = install::read_install_manifest_in(records, run.args.tool_id);
  int error = 0;
  auto had_old = swap_in(staged.folder(), target.install_dir, error);
  if (!had_old) return err(disk_error_text(error));
  if (auto written = write_records(run, record, m); !written) {
    swap_back(staged.folder(), target.install_dir, *had_old);
    return written;
  }
  if (previous)
    remove_moved_install(run.args.tool_id, previous->install_dir, target.root, target.install_dir);
  return ok_result();
}

// Tells the page the build is in: the full progress, then "download://done".
void announce_done(const Run& run, const install::InstallManifest& m, const std::string& manifest_sha,
                   std::uint64_t total) {
  run.emit("download://progress", progress_event(m.tool_id, total, total, 0, "running"));
  Json done = Json::object();
  done["archive_path"] = m.install_dir;
  done["sha256"] = manifest_sha;
  done["tool_id"] = m.tool_id;
  run.emit("download://done", std::move(done));
}

}  // namespace

Result<install::InstallManifest> install_build_inner(const InstallEnv& env, const InstallArgs& args,
                                                     const download::CancelFlag& cancel) {
  const Run run{env, args, cancel};
  const fs::path cache = TRY(blob_cache(env));
  TRY(not_cancelled(run));
  auto response = TRY(fetch_build_response(run));
  TRY(not_cancelled(run));
  SignedBuild build = TRY(fetch_signed_manifest(run, response));
  Target target = TRY(install_target(run, response.version, build.manifest));
  auto entries = TRY(reconcile_signed_files(build.manifest.files, response.files));
  TRY(fill_blob_cache(run, entries, cache, target.root));
  TRY(not_cancelled(run));

  // One installation at a time per folder; an uninstall of it waits for this one too.
  download::FolderClaim claim(target.install_dir);
  auto staged = TRY(stage_tree(run, entries, cache, target.install_dir));
  install::InstallManifest m =
      install_record(run, response.version, staged->folder(), target.install_dir, entries, staged->size);
  // The last cancel check: from here the new tree goes in, or nothing changes.
  TRY(not_cancelled(run));
  TRY(put_in_place(run, *staged, build.record, m, target));
  announce_done(run, m, response.manifest_sha, total_size(entries));
  return m;
}

async::Task<Result<Json>> install_build(InstallEnv env, InstallArgs args) {
  if (!trusted::valid_tool_id(args.tool_id)) co_return err("invalid app id");
  const std::string base = env.web_origin + "/api/tools/";
  if (args.manifest_url.compare(0, base.size(), base) != 0)
    co_return err("manifest url is not a Tanvo address");
  if (env.start_age_signal) env.start_age_signal();
  download::CancelFlag flag = download::register_canceller(args.tool_id);
  // A named callable: g++ 12 destroys temporaries of a co_await expression twice.
  auto pipeline = [env, args, flag] { return install_build_inner(env, args, flag); };
  auto result = co_await async::run_blocking(std::move(pipeline));
  download::unregister_canceller(args.tool_id, flag);
  if (!result) co_return Err{std::move(result).error()};
  co_return Json(install::to_json(*result));
}

}  // namespace build_install
