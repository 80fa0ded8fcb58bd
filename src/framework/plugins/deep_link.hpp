// Deep links: URLs of the configured schemes ("tanvo") that reach the
// launcher on its command line, from the first start or handed over by a
// second one. On AppImage installs the schemes are registered with the
// desktop through a handler entry and xdg-mime.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.hpp"
#include "platform/result.hpp"

namespace framework::deep_link {

// The scheme of an absolute URL ("tanvo" of "tanvo://cart"), lower-cased;
// nullopt when the text does not begin with a valid scheme and ":".
std::optional<std::string> scheme_of(std::string_view url);

// The link of a command line: exactly one argument after the program path,
// and it is a URL of one of `schemes`. nullopt otherwise.
std::optional<std::string> link_from_args(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& schemes);

// The handler entry's text: it starts `exe` with the link (%u) and claims
// x-scheme-handler/<scheme> for each scheme.
Result<std::string> handler_entry_text(std::string_view display_name, const std::filesystem::path& exe,
                                       const std::vector<std::string>& schemes);

// File name of the handler entry ("tanvo-launcher-handler.desktop").
std::string handler_entry_name();

// Writes the handler entry into <data home>/applications and makes it the
// default handler of each scheme with `xdg_mime` ("xdg-mime" from PATH in the
// shipped program). Fails with the first step's error.
Result<void> register_schemes(const std::filesystem::path& data_home, std::string_view display_name,
                              const std::filesystem::path& exe, const std::vector<std::string>& schemes,
                              const std::string& xdg_mime = "xdg-mime");

// The deep-link plugin of `app` registers its schemes with the desktop
// (AppImage installs: the Exec names the APPIMAGE file). Blocking.
Result<void> register_all(framework::App& app);

// Runs register_all on a thread of its own; a failure is logged as
// "tanvo:// links not registered: {}" (warn, target "launcher_lib").
void register_in_background(framework::App& app);

// The plugin "deep-link" (get_current). A link on this process's own command
// line is the current link from the start; a second start's link becomes the
// current one and is emitted as "deep-link://new-url" with a list holding it.
std::unique_ptr<framework::Plugin> make(std::vector<std::string> schemes);

}  // namespace framework::deep_link
