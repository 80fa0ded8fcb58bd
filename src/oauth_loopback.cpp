/*
 * Runs a small HTTP server that lives for one sign-in. start_oauth_listener stops the server left
 * in the process-wide slot, binds the first port that works and spawns serve, which takes
 * connections one at a time until a request line asks for /callback. The query from that line
 * picks the page for the browser and, once the port is closed, goes on to the hooks. A Server is
 * shared by its task, the slot and a posted close; its own mutex and the slot's are not held at
 * the same time.
 */
#include "oauth_loopback.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "platform/utf8.hpp"

namespace oauth_loopback {
namespace {

using async::tcp;

// Each connection is read once, so the request line has to arrive within these first bytes.
constexpr std::size_t kReadSize = 8192;

// One running server. Stopping it closes its listener on the server's own
// strand: an abort alone can be lost while the accept is still being set up.
struct Server {
  explicit Server(tcp::acceptor a) : listener(std::move(a)) {}
  tcp::acceptor listener;
  std::mutex mu;
  std::optional<asio::any_io_executor> executor;  // set when serving begins
  bool stop = false;
  async::TaskHandle task;
  // Atomic because start_oauth_listener polls it without taking `mu`.
  std::atomic<bool> closed{false};  // the port is free again

  // `self` is the same object as `this`: the posted close holds it, so the server outlives its
  // other owners until the close has run.
  void request_stop(const std::shared_ptr<Server>& self) {
    std::lock_guard lock(mu);
    stop = true;
    if (executor) {
      asio::post(*executor, [self] {
        asio::error_code ignored;
        self->listener.close(ignored);
        self->closed = true;
      });
    } else {
      // Serving has not begun and never will (it sees `stop` under this lock):
      // nothing else touches the listener.
      asio::error_code ignored;
      listener.close(ignored);
      closed = true;
    }
    // Closing the listener does not end a read or write on an accepted connection; the abort does.
    task.abort();
  }
  bool stopping() {
    std::lock_guard lock(mu);
    return stop;
  }
};

// The slot keeps a server after it has finished, so the next start may stop one whose listener is
// already closed; the error of that second close is ignored.
struct Active {
  std::mutex mu;
  std::shared_ptr<Server> server;
};

Active& active() {
  static Active a;
  return a;
}

// A format string with two fields, the heading and the sentence. A literal brace added here, say
// in a style block, would have to be doubled.
constexpr std::string_view kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tanvo</title><meta "
    "name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"></head><body "
    "style=\"margin:0;min-height:100vh;display:flex;"
    "align-items:center;justify-content:center;background:#0e1729;color:#eef2fa;font-family:system-ui,sans-"
    "serif\">"
    "<main style=\"text-align:center;padding:24px\"><h1 style=\"font-size:22px;margin:0 0 8px\">{}</h1><p "
    "style=\"margin:0;color:#b9c4d9\">{}</p></main></body></html>";

// `text` is taken by value so that it lives in the coroutine's frame until the write ends. A
// failed write is ignored: a browser that has gone away must not stop the query from being handed
// on.
async::Task<void> respond(tcp::socket& sock, std::string text) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(text), async::use_tuple);
  (void)ec, (void)n;
  asio::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

// An error and the end of the stream both count as 0 bytes. `buf` belongs to the caller and must
// outlive the read.
async::Task<std::size_t> read_once(tcp::socket& sock, std::array<char, kReadSize>& buf) {
  auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), async::use_tuple);
  co_return ec ? 0 : n;
}

async::Task<void> serve(std::shared_ptr<Server> srv, Hooks hooks, Options options) {
  // One end time for the whole loop, so requests for other paths do not extend it: with 600 s, a
  // stray connection at 590 s leaves 10 s for the next wait.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  {
    auto ex = co_await asio::this_coro::executor;
    std::lock_guard lock(srv->mu);
    // Setting the executor and checking `stop` under one lock leaves two cases: request_stop finds
    // the executor and posts its close here, or it came first, has closed the listener itself, and
    // this task leaves without touching it.
    srv->executor = ex;
    if (srv->stop) co_return;
  }
  tcp::acceptor& listener = srv->listener;
  std::optional<std::string> query;
  while (!query && !srv->stopping()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto accepted = co_await async::with_timeout(left, async::accept(listener));
    if (!accepted) break;  // the deadline passed
    auto& [ec, sock] = *accepted;
    // A close by request_stop during the wait also ends here, as an error.
    if (ec) break;

    std::array<char, kReadSize> buf{};
    auto read = read_once(sock, buf);
    // Connections are served in turn, so a silent one would hold up the browser's without this
    // limit. When it passes, the text is empty and the answer is a 404.
    auto got = co_await async::with_timeout(options.read_limit, std::move(read));
    std::string text = utf8::lossy(std::string_view(buf.data(), got.value_or(0)));
    std::string_view line = text;
    if (auto lf = line.find('\n'); lf != std::string_view::npos) {
      line = line.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    query = callback_query(line);
    if (!query) {
      co_await respond(sock, http_answer("404 Not Found", ""));
      continue;
    }
    co_await respond(sock, http_answer("200 OK", callback_page(*query)));
  }
  asio::error_code ignored;
  listener.close(ignored);
  srv->closed = true;
  // Asked again because a stop may have come while the page was being sent; a replaced server must
  // not report its query.
  if (query && !srv->stopping()) {
    if (hooks.emit) hooks.emit(callback_link(*query));
    if (hooks.show_main) hooks.show_main();
  }
}

}  // namespace

// "GET /callback?code=a&state=b HTTP/1.1" gives "code=a&state=b". The method and path must match
// exactly, so "/callback/" is refused; the HTTP version is not looked at.
std::optional<std::string> callback_query(std::string_view request_line) {
  auto w = utf8::split_space(request_line);
  if (w.size() < 2 || w[0] != "GET") return std::nullopt;
  std::string_view target = w[1];
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (path != "/callback") return std::nullopt;
  // Without a "?" this is an empty string, not nullopt, so a bare /callback still ends the loop in
  // serve.
  return std::string(query);
}

std::string http_answer(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

// The query only chooses between two fixed texts; nothing from it is put into the page.
std::string callback_page(std::string_view query) {
  bool signed_in = false;
  std::size_t start = 0;
  // `<=` allows one last empty part after a trailing "&". For "state=x&code=y" the parts start at
  // 0 and 8, and the second one matches.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view part =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (part.substr(0, 5) == "code=") signed_in = true;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (signed_in)
    return fmt::format(fmt::runtime(kPage), "You are signed in",
                       "You can close this tab and return to the Tanvo Launcher.");
  return fmt::format(fmt::runtime(kPage), "Sign-in did not complete",
                     "Please return to the Tanvo Launcher and try again.");
}

std::string callback_link(std::string_view query) {
  if (query.empty()) return "tanvo://auth/callback";
  return fmt::format("tanvo://auth/callback?{}", query);
}

async::Task<Result<std::uint16_t>> start_oauth_listener(Hooks hooks, Options options) {
  {
    std::shared_ptr<Server> old;
    {
      std::lock_guard lock(active().mu);
      // Taken out under the lock but stopped after it is released, since no mutex may be held
      // across the co_await below.
      old = std::move(active().server);
    }
    if (old) {
      // The wait is bounded: 400 sleeps of 5 ms, about 2 seconds, after which the ports are tried
      // anyway.
      old->request_stop(old);
      // Its port is free before the ports are tried, so a new listener takes
      // the old one's port whatever the timing of the close.
      for (int i = 0; i < 400 && !old->closed; ++i) co_await async::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::optional<tcp::acceptor> listener;
  std::uint16_t port = 0;
  // The error of a single port is dropped; the start fails only when no port in the list could be
  // bound.
  for (auto p : options.ports) {
    auto l = async::listen(tcp::endpoint(asio::ip::address_v4::loopback(), p));
    if (l) {
      listener.emplace(std::move(l).value());
      port = p;
      break;
    }
  }
  if (!listener) co_return err("all sign-in ports are in use");
  auto srv = std::make_shared<Server>(std::move(*listener));
  auto task = serve(srv, std::move(hooks), std::move(options));
  // Spawned outside the lock: the task may start at once on this thread and take it.
  auto handle = async::spawn(std::move(task));
  {
    std::lock_guard lock(srv->mu);
    srv->task = handle;
  }
  {
    // Stored last, so whoever takes the server from the slot finds its task handle set and can
    // abort it.
    std::lock_guard lock(active().mu);
    active().server = srv;
  }
  co_return port;
}

}  // namespace oauth_loopback
