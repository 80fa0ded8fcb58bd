// HTTP client on libcurl (OpenSSL). Every handle made here speaks only http
// and https, also after a redirect, so an unsigned answer cannot point the
// client at file: or other schemes. No time limits: a large transfer must
// never be cut by a clock; cancellation is the caller's (see Transfer).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace http {

inline constexpr std::string_view user_agent = "TanvoLauncher/0.1";

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);
// "HTTP 404 Not Found": the error text of a status outside 200 to 299.
std::string status_error(long status);

// A new easy handle with the common settings (user agent, http/https only,
// redirects followed within http/https, close-on-exec sockets, no signals).
// Fails with curl's text when libcurl cannot make one.
Result<CURL*> new_handle();

// libcurl's text for a failed transfer, with the handle's detail when it has one.
std::string transfer_error(CURLcode code, const char* errbuf);

// scheme://host:port of a URL, lower-cased, or "" when it does not parse.
std::string origin_of(const std::string& url);

struct Header {
  std::string name;
  std::string value;
};

struct GetOptions {
  std::vector<Header> headers;           // sent only to the URL's own origin
  std::uint64_t max_body = 64ull << 20;  // a longer body (or declared length) fails
  std::string too_large;          // its error text; "" gives "response body too large (more than N bytes)"
  long connect_timeout_secs = 0;  // 0: no limit of ours
  long stall_timeout_secs = 0;    // no byte for this long ends the transfer; 0: no limit
  long total_timeout_secs = 0;    // the whole request; 0: no limit
  // The error text of a transfer the connect or stall limit ended (without a
  // total limit, nothing else ends one by time); "" gives libcurl's text.
  std::string stalled;
  // Set: the transfer ends with "cancelled" within about a second of it turning
  // true, also while the server sends nothing.
  const std::atomic<bool>* cancel = nullptr;
};

struct Response {
  long status = 0;
  std::string body;
};

// GET a URL and read the whole body. The headers go only to the URL's own
// origin: a redirect to another origin is followed without them, so no token
// reaches a host it was not meant for. Fails with the transfer's text, the
// too-large text, the stalled text, or "HTTP {status} {reason}" for a status outside 200-299.
Result<Response> get(const std::string& url, const GetOptions& options);

// The body of get() with these headers and the 64 MiB cap.
Result<std::string> get_bytes(const std::string& url, const std::vector<Header>& headers = {},
                              std::uint64_t max_body = 64ull << 20);

}  // namespace http
