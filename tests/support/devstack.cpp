/*
 * Runs a node server as a child process while a Devstack object lives and talks to it over HTTP
 * with libcurl. The constructor forks, waits for the port file whose path it passes to the server,
 * and builds both origins from it. control and request_log go through http_request to the API
 * origin. The object holds the write end of the server's standard input until its destructor
 * closes it.
 */
#include "support/devstack.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace test_support {
namespace {

// libcurl takes a return other than the byte count it passed as a write error and aborts the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpAnswer http_request(const std::string& url, const std::string& json_body) {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_slist* headers = nullptr;
  if (!json_body.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.c_str());
  }
  // When the transfer fails, status stays 0, though body may hold what had already arrived.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

Devstack::Devstack(bool demo) {
  fs::path port_file = dir_.path() / "ports.json";
  std::string script = (source_dir() / "devstack" / "server.js").string();
  int fds[2];
  // O_CLOEXEC keeps the write end out of the exec'd server, which would otherwise hold its own
  // input open and never see it end. dup2 clears the flag on descriptor 0.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<const char*> argv = {"node", script.c_str(), "--port-file", port_file.c_str(),
                                     "--stdin-lifetime"};
    if (!demo) argv.push_back("--no-demo");
    argv.push_back(nullptr);
    execvp("node", const_cast<char* const*>(argv.data()));
    // Reached only when exec fails, for example without node on PATH; the parent then throws after
    // its 20 seconds.
    _exit(127);
  }
  close(fds[0]);
  stdin_fd_ = fds[1];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(port_file)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("devstack did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto ports = nlohmann::json::parse(read_file(port_file));
  api_ = "http://127.0.0.1:" + std::to_string(ports["api"].get<int>());
  backend_ = "http://127.0.0.1:" + std::to_string(ports["backend"].get<int>());
}

Devstack::~Devstack() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Devstack::control(const std::string& what, const std::string& json_body) {
  return http_request(api_ + "/__control/" + what, json_body).body;
}

std::string Devstack::request_log() {
  return http_request(api_ + "/__control/log").body;
}

}  // namespace test_support
