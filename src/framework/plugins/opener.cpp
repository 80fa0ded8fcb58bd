/*
 * Passes web, mail and phone addresses and file locations to the desktop through GIO. A page
 * command arrives in the plugin's handle, which pulls out its one text argument and calls open_url
 * or reveal_item_in_dir. An address must get through the glob patterns of kScope before it is
 * launched; a path is first offered to the file manager over the session bus and, failing that,
 * its folder is launched instead. The injected script feeds link clicks into the same open_url
 * command, so they meet the same scope check.
 */
#include "framework/plugins/opener.hpp"

#include <gio/gio.h>

#include "framework/app.hpp"
#include "framework/args.hpp"

namespace fs = std::filesystem;

namespace framework::opener {
namespace {

// Takes ownership of the error: the message is copied before the free, and the caller must not
// touch the pointer afterwards. Null is accepted.
std::string gerror_text(GError* e) {
  std::string s = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

Result<void> launch_default(const std::string& uri) {
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) return err("{}", gerror_text(e));
  return ok_result();
}

// The file manager's own interface; most file managers offer it.
Result<void> show_items(const std::string& file_uri) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return err("{}", gerror_text(e));
  const char* uris[] = {file_uri.c_str(), nullptr};
  // The "^as" part reads the array up to its null entry, and the last string is an empty startup
  // id. With NO_AUTO_START a file manager that is not running is not started, so the call fails
  // and the caller falls back; 5000 ms bounds the wait for a reply.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
                                            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &e);
  g_object_unref(bus);
  if (!r) return err("{}", gerror_text(e));
  g_variant_unref(r);
  return ok_result();
}

std::string file_uri(const fs::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(f);
  std::string s = uri;
  g_free(uri);
  g_object_unref(f);
  return s;
}

// The listener sits on the window in the bubbling phase, so handlers on the page's elements run
// first and their preventDefault is seen here. The composed path runs outwards from the clicked
// node, which makes the first A the innermost link. Keep the scheme list in step with kScope: a
// scheme added only here would have its click cancelled and then refused, with the rejection
// swallowed by the empty catch.
constexpr std::string_view kScript = R"JS((function () {
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    // A page handler that took the click (and opened the link itself) has the last word: one click, one tab.
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].tagName === 'A') { link = path[i]; break; }
    }
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__TANVO_IPC__.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";

class Plugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::string page_script() const override { return std::string(kScript); }

  void handle(framework::App&, std::string_view cmd, const framework::Call& call,
              framework::Responder respond) override {
    if (cmd == "open_url") {
      auto url = framework::Args(call.args, cmd).text("url");
      if (!url) return respond.reject(std::move(url).error());
      auto r = open_url(*url);
      return r ? respond.resolve(nullptr) : respond.reject(r.error());
    }
    if (cmd == "reveal_item_in_dir") {
      auto path = framework::Args(call.args, cmd).text("path");
      if (!path) return respond.reject(std::move(path).error());
      auto r = reveal_item_in_dir(*path);
      return r ? respond.resolve(nullptr) : respond.reject(r.error());
    }
    respond.reject(fmt::format("Command {} not found", call.command));
  }
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-track point, enough for "*" patterns.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before plain equality, so a "*" in the pattern is a wildcard even where
    // the text holds a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes in one more character and matching resumes behind it.
      // "a*bc" on "abbc": the star first takes nothing, "c" fails against the second "b", the star
      // then takes one "b" and "bc" fits the rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<void> check_scope(std::string_view url) {
  for (auto pattern : kScope) {
    if (glob_match(pattern, url)) return ok_result();
  }
  return err("open_url: {} is not allowed", url);
}

Result<void> open_url(std::string_view url) {
  TRY(check_scope(url));
  return launch_default(std::string(url)).context("open_url");
}

Result<void> reveal_item_in_dir(const fs::path& path) {
  if (!path.is_absolute()) return err("reveal_item_in_dir: {} is not an absolute path", path.string());
  std::error_code ec;
  if (!fs::exists(path, ec)) return err("reveal_item_in_dir: {} does not exist", path.string());
  // A failure here is dropped on purpose, since a desktop without this interface still gets the
  // folder opened below. For "/home/a/x.txt" that is "/home/a"; a directory is opened itself.
  if (show_items(file_uri(path))) return ok_result();
  fs::path dir = fs::is_directory(path, ec) ? path : path.parent_path();
  return launch_default(file_uri(dir)).context("reveal_item_in_dir");
}

std::string_view link_interception_script() {
  return kScript;
}

std::unique_ptr<framework::Plugin> make() {
  return std::make_unique<Plugin>();
}

}  // namespace framework::opener
