// The sign-in loopback listener: a small HTTP server on 127.0.0.1 that waits
// for the browser's redirect to /callback, answers it with a short page,
// hands the query to the page as `oauth://callback` and brings the window to
// the front. One listener at a time; a new one ends the old.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"
#include "platform/result.hpp"

namespace oauth_loopback {

struct Options {
  std::vector<std::uint16_t> ports{47823, 47824, 47825};  // tried in this order
  std::chrono::steady_clock::duration deadline =
      std::chrono::seconds(600);  // bounds only the wait for a connection
  std::chrono::steady_clock::duration read_limit = std::chrono::seconds(5);
};

struct Hooks {
  std::function<void(std::string payload)> emit;  // sends oauth://callback
  std::function<void()> show_main;
};

// The query of a "GET /callback?..." request line ("" when there is none), or
// nullopt when the line asks for anything else.
std::optional<std::string> callback_query(std::string_view request_line);

// The whole HTTP answer for a status ("200 OK") and a body.
std::string http_answer(std::string_view status, std::string_view body);

// The page for a callback query: signed in when a parameter begins with "code=".
std::string callback_page(std::string_view query);

// The event text: "tanvo://auth/callback?{query}", or without "?" for an empty query.
std::string callback_link(std::string_view query);

// Command start_oauth_listener: ends an earlier listener, binds the first free
// port, starts serving and answers the port; "all sign-in ports are in use".
async::Task<Result<std::uint16_t>> start_oauth_listener(Hooks hooks, Options options);

}  // namespace oauth_loopback
