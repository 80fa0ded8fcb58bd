// Serving the embedded frontend: lookup, decompression, MIME types and the
// policy header on HTML documents.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

#include "framework/asset_scheme.hpp"

namespace {

using framework::asset_scheme::serve;

struct Stored {
  std::string path, raw;
  std::vector<uint8_t> compressed;
};

std::vector<uint8_t> brotli(const std::string& raw) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &n, out.data()));
  out.resize(n);
  return out;
}

struct Table {
  std::vector<Stored> files;
  std::vector<asset_table::Asset> assets;
  explicit Table(std::vector<std::pair<std::string, std::string>> in) {
    std::sort(in.begin(), in.end());
    for (auto& [p, raw] : in) files.push_back({p, raw, brotli(raw)});
    for (auto& f : files) assets.push_back({f.path, f.compressed.data(), f.compressed.size(), f.raw.size()});
  }
  std::map<std::string, std::string> headers(const framework::asset_scheme::Response& r) {
    std::map<std::string, std::string> h;
    for (auto& [k, v] : r.headers) h[k] = v;
    return h;
  }
};

const char* kCsp = "default-src 'self'; script-src 'self'";

TEST(AssetScheme, ServesFilesWithTypesAndPolicy) {
  Table t({{"/index.html", "<!doctype html><p>hi</p>"},
           {"/assets/app-1.js", "console.log(1)"},
           {"/assets/app-1.css", "body{}"},
           {"/brand/logo.svg", "<svg/>"},
           {"/fonts/a.woff2", std::string("\0\1\2", 3)},
           {"/data.bin", "x"}});
  const struct {
    const char* path;
    int status;
    const char* type;
    bool csp;
    const char* body;
  } cases[] = {
      {"/index.html", 200, "text/html; charset=utf-8", true, "<!doctype html><p>hi</p>"},
      {"/", 200, "text/html; charset=utf-8", true, "<!doctype html><p>hi</p>"},
      {"", 200, "text/html; charset=utf-8", true, "<!doctype html><p>hi</p>"},
      {"/index.html?x=1#top", 200, "text/html; charset=utf-8", true, "<!doctype html><p>hi</p>"},
      {"/assets/app-1.js", 200, "text/javascript; charset=utf-8", false, "console.log(1)"},
      {"/assets/app-1.css", 200, "text/css; charset=utf-8", false, "body{}"},
      {"/brand/logo.svg", 200, "image/svg+xml", false, "<svg/>"},
      {"/data.bin", 200, "application/octet-stream", false, "x"},
      {"/missing.js", 404, "text/plain; charset=utf-8", false, "Not Found"},
      {"/../index.html", 404, "text/plain; charset=utf-8", false, "Not Found"},
      {"/INDEX.HTML", 404, "text/plain; charset=utf-8", false, "Not Found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve(t.assets, c.path, kCsp);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    auto h = t.headers(r);
    EXPECT_EQ(h["Content-Type"], c.type);
    EXPECT_EQ(h.count("Content-Security-Policy") == 1, c.csp);
    if (c.csp) {
      EXPECT_EQ(h["Content-Security-Policy"], kCsp);
    }
  }
  auto font = serve(t.assets, "/fonts/a.woff2", kCsp);
  EXPECT_EQ(font.body, std::string("\0\1\2", 3));
  EXPECT_EQ(t.headers(font)["Content-Type"], "font/woff2");
  EXPECT_EQ(t.headers(font)["Content-Length"], "3");
}

TEST(AssetScheme, BrokenStoredStreamIsAServerError) {
  Table t(std::vector<std::pair<std::string, std::string>>{{"/index.html", "<p>x</p>"}});
  t.assets[0].size += 5;  // the table claims more bytes than the stream holds
  auto r = serve(t.assets, "/index.html", kCsp);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(t.headers(r).count("Content-Security-Policy"), 0u);
}

TEST(AssetScheme, OwnUrls) {
  using framework::asset_scheme::is_own_url;
  EXPECT_EQ(framework::asset_scheme::url_for("index.html"), "tanvo-app://localhost/index.html");
  EXPECT_EQ(framework::asset_scheme::url_for("/a/b.js"), "tanvo-app://localhost/a/b.js");
  for (const char* u :
       {"tanvo-app://localhost/", "tanvo-app://localhost/index.html", "tanvo-app://localhost"}) {
    EXPECT_TRUE(is_own_url(u)) << u;
  }
  for (const char* u : {"tanvo-app://localhost.evil/", "tanvo-app://other/", "https://localhost/",
                        "tanvo://auth", "about:blank", "", "tanvo-app://localhostx/index.html"}) {
    EXPECT_FALSE(is_own_url(u)) << u;
  }
}

}  // namespace
