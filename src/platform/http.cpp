#include "platform/http.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sockets of ours must not leak into tools the launcher starts.
curl_socket_t open_cloexec(void*, curlsocktype, curl_sockaddr* a) {
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct HandleDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string data;
  std::uint64_t max = 0;
  bool too_large = false;
};

size_t collect(char* ptr, size_t size, size_t n, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  size_t len = size * n;
  if (body->data.size() + len > body->max) {
    body->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  body->data.append(ptr, len);
  return len;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string status_error(long status) {
  return fmt::format("HTTP {} {}", status, reason_phrase(status));
}

Result<CURL*> new_handle() {
  global_init();
  CURL* c = curl_easy_init();
  if (!c) return err("http client: curl_easy_init failed");
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(user_agent).c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  return c;
}

std::string transfer_error(CURLcode code, const char* errbuf) {
  if (errbuf && *errbuf) return fmt::format("{}: {}", curl_easy_strerror(code), errbuf);
  return curl_easy_strerror(code);
}

std::string origin_of(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = fmt::format("{}://{}:{}", scheme, host, port);
      std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {
// curl calls this about once a second even while no data arrives.
int abort_when_cancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_acquire) ? 1 : 0;
}
}  // namespace

Result<Response> get(const std::string& url, const GetOptions& options) {
  std::unique_ptr<CURL, HandleDeleter> c(TRY(new_handle()));
  if (options.cancel) {
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, abort_when_cancelled);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options.cancel));
  }
  // Redirects are followed here, one hop at a time, so the headers can be
  // dropped as soon as a hop leaves the first URL's origin.
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  if (options.connect_timeout_secs)
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, options.connect_timeout_secs);
  if (options.stall_timeout_secs) {
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, options.stall_timeout_secs);
  }
  if (options.total_timeout_secs) curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, options.total_timeout_secs);
  // A declared length over the cap ends the transfer before any body byte.
  curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  const std::string too_large =
      options.too_large.empty()
          ? fmt::format("response body too large (more than {} bytes)", options.max_body)
          : options.too_large;
  const std::string first_origin = origin_of(url);
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& h : options.headers) {
    std::string line = h.name + ": " + h.value;
    if (h.value.empty()) line = h.name + ";";  // curl's form for a header with an empty value
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }

  std::string current = url;
  for (int hop = 0;; ++hop) {
    Body body;
    body.max = options.max_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c.get(), CURLOPT_URL, current.c_str());
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, origin_of(current) == first_origin ? list.get() : nullptr);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c.get());
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      // The cap guards a body that is used; a refusal's page is not, so its status is the answer.
      if (status >= 300 && !is_redirect(status)) return err(status_error(status));
      return err(too_large);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) return err("cancelled");
    if (rc == CURLE_OPERATION_TIMEDOUT && !options.stalled.empty() && !options.total_timeout_secs)
      return err(options.stalled);
    if (rc != CURLE_OK) return err(transfer_error(rc, errbuf));
    if (is_redirect(status)) {
      char* next = nullptr;
      curl_easy_getinfo(c.get(), CURLINFO_REDIRECT_URL, &next);
      if (!next) return err(status_error(status));
      if (hop >= 10) return err("too many redirects");
      current = next;
      if (status == 303) curl_easy_setopt(c.get(), CURLOPT_HTTPGET, 1L);
      continue;
    }
    if (status < 200 || status > 299) return err(status_error(status));
    return Response{status, std::move(body.data)};
  }
}

Result<std::string> get_bytes(const std::string& url, const std::vector<Header>& headers,
                              std::uint64_t max_body) {
  GetOptions options;
  options.headers = headers;
  options.max_body = max_body;
  auto r = TRY(get(url, options));
  return std::move(r.body);
}

}  // namespace http
