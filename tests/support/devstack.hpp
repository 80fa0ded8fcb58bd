// Starts the devstack (node devstack/server.js) on OS-chosen loopback ports for
// one test. It ends when this object goes (its standard input closes), so a
// crashed test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_home.hpp"

namespace test_support {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// A plain request for tests (libcurl, no proxy). `body` non-empty means POST with JSON.
HttpAnswer http_request(const std::string& url, const std::string& json_body = "");

class Devstack {
 public:
  explicit Devstack(bool demo = false);
  ~Devstack();
  Devstack(const Devstack&) = delete;
  Devstack& operator=(const Devstack&) = delete;

  // "http://127.0.0.1:PORT" of the maker's API and of the hosted backend.
  const std::string& api_origin() const { return api_; }
  const std::string& backend_origin() const { return backend_; }

  // POST /__control/<what> with a JSON body; returns the answer body.
  std::string control(const std::string& what, const std::string& json_body = "{}");
  // The request log as JSON text.
  std::string request_log();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string api_, backend_;
};

}  // namespace test_support
