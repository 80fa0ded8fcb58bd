// The store files that hold the sign-in session (auth.json) and the device link
// (device.json). They live in the app data folder, which is kept private to the
// user (mode 0700), and are written as compact JSON through our own callbacks.
#pragma once

#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/plugins/store.hpp"
#include "platform/result.hpp"

namespace protected_stores {

// The two files, in the order they are opened.
inline constexpr std::string_view kFiles[] = {"auth.json", "device.json"};

// Creates the registry's data folder (mode 0700 from the start; an existing one
// is set to 0700), registers both stores with our callbacks and saves each once
// so the files exist (mode 0600). Fails with the failing step's own text.
Result<void> open(framework::store::Registry& registry);
// The same with the store plugin's registry of `app` (its app data folder).
Result<void> open(framework::App& app);

// The map as compact JSON.
Result<std::string> serialize(const framework::store::Json& map);
// One JSON object, white space around it allowed; anything else is an error.
Result<framework::store::Json> deserialize(std::string_view bytes);

}  // namespace protected_stores
