// One call from the page and the means to answer it. Engine-neutral: nothing
// here touches GTK or WebKit, so the router and the plugins' command handling
// are testable without a display.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace framework {

// IPC values keep their key order (results are shown to the page as built).
using Json = nlohmann::ordered_json;

// One `invoke(cmd, args)` of the page.
struct Call {
  std::string command;         // "launch_tool" or "plugin:store|get"
  Json args = Json::object();  // the argument object (camelCase keys)
  // The page sent raw bytes instead of an object; `args` then holds them as a
  // JSON array of numbers and named arguments cannot be read from it.
  bool raw_payload = false;
  std::string window = "main";  // label of the calling window
};

// Answers one call exactly once, from any thread. Copies share one answer:
// the first resolve/reject wins, later ones are ignored. When the last copy
// goes away unanswered, the call is rejected ("command {} was dropped without
// an answer"), so no promise in the page is left hanging.
class Responder {
 public:
  // `deliver(ok, value)` sends the answer back; it is called once, on the
  // thread that answers (the bridge hands it over to the GUI thread itself).
  using Deliver = std::function<void(bool ok, Json value)>;

  Responder(std::string command, Deliver deliver);

  // Success with a JSON result (null where a command returns nothing).
  void resolve(Json value) const;
  // Failure; the page's promise rejects with this value (a JSON string for
  // every error text of the launcher).
  void reject(Json error) const;
  // True once answered.
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The answer of a command that ended by an exception: "{command}: {text}" with
// exception_text's text ("list_manifests: out of memory").
std::string command_failure(std::string_view command, std::exception_ptr e);

}  // namespace framework
