// Serving the embedded frontend from the asset table: path lookup, brotli
// decompression, MIME types and the headers of each answer. Engine-neutral;
// the webview glue registers the scheme and hands requests here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/asset_table.hpp"
#include "platform/result.hpp"

namespace framework::asset_scheme {

// Our scheme and host: pages live at "tanvo-app://localhost/<path>".
inline constexpr std::string_view kScheme = "tanvo-app";
inline constexpr std::string_view kOrigin = "tanvo-app://localhost";

// The URL of an asset path ("index.html" -> "tanvo-app://localhost/index.html").
std::string url_for(std::string_view path);
// Whether a URL belongs to our own origin.
bool is_own_url(std::string_view url);

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  // Every header of the answer, Content-Type included (the engine replaces all headers with these).
  std::vector<std::pair<std::string, std::string>> headers;
};

// The MIME type for a path by its extension ("application/octet-stream" when unknown).
std::string_view mime_type(std::string_view path);

// The asset under `path` (the URL's path; query and fragment ignored; "/" is
// "/index.html"), decompressed. HTML documents carry `csp` as their
// Content-Security-Policy. Unknown paths answer 404; a broken stored stream 500.
Response serve(std::span<const asset_table::Asset> assets, std::string_view url_path, std::string_view csp);

// Decompresses one asset. Fails with "asset {path}: ...".
Result<std::string> decompress(const asset_table::Asset& a);

}  // namespace framework::asset_scheme
