#include "framework/asset_scheme.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace framework::asset_scheme {
namespace {

struct Mime {
  std::string_view ext, type;
};
constexpr std::array<Mime, 22> kMimes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".txt", "text/plain; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
}};

bool ends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
  });
}

Response plain(int status, std::string reason) {
  Response r;
  r.status = status;
  r.reason = reason;
  r.body = reason;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return r;
}

}  // namespace

std::string url_for(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kOrigin) + "/" + std::string(path);
}

bool is_own_url(std::string_view url) {
  std::string prefix = std::string(kOrigin) + "/";
  return url.substr(0, prefix.size()) == prefix || url == kOrigin;
}

std::string_view mime_type(std::string_view path) {
  for (auto& m : kMimes) {
    if (ends_with(path, m.ext)) return m.type;
  }
  return "application/octet-stream";
}

Result<std::string> decompress(const asset_table::Asset& a) {
  std::string out(a.size, '\0');
  size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(a.compressed_size, a.compressed, &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != a.size) {
    return err("asset {}: the stored brotli stream is broken", a.path);
  }
  return out;
}

Response serve(std::span<const asset_table::Asset> assets, std::string_view url_path, std::string_view csp) {
  auto cut = url_path.find_first_of("?#");
  std::string_view path = url_path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const asset_table::Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return plain(404, "Not Found");
  auto body = decompress(*it);
  if (!body) return plain(500, "Internal Server Error");
  Response r;
  r.body = std::move(body).value();
  auto mime = mime_type(path);
  r.headers.emplace_back("Content-Type", std::string(mime));
  r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (mime.substr(0, 9) == "text/html") r.headers.emplace_back("Content-Security-Policy", std::string(csp));
  return r;
}

}  // namespace framework::asset_scheme
