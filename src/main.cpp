// Entry of tanvo-launcher: the gate form first, before any environment change,
// library load or thread; then the application, which lives in a library of
// ours loaded only now. A gate thus loads no window library: it links nothing
// but the C and C++ runtimes, and reaches its exec at once.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "netguard_linux_client.hpp"
#include "platform/errno_text.hpp"

namespace launcher {
namespace {

constexpr const char* kLibrary = "libtanvo-launcher-app.so";
constexpr const char* kEntry = "tanvo_launcher_main";

// The folder of the running executable, with a "/" at its end; empty when
// unknown, with the reason in `why`.
std::string own_folder(std::string& why) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    why = "the executable's folder is unknown (/proc/self/exe: " + errno_text(n < 0 ? errno : ENOENT) + ")";
    return "";
  }
  std::string path(buf, static_cast<std::size_t>(n));
  // A file replaced by a package update reads "<path> (deleted)"; its folder stays.
  auto slash = path.rfind('/');
  if (path.front() != '/' || slash == std::string::npos) {
    why = "the executable's folder is unknown (/proc/self/exe: " + path + ")";
    return "";
  }
  return path.substr(0, slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = netguard_linux_client::run_gate(args)) return *status;

  // Installed: <prefix>/bin/tanvo-launcher and <prefix>/lib/tanvo-launcher/app/.
  // In the build tree the library lies beside the executable. Nowhere else:
  // without our own folder a path would be taken from the working folder, or
  // the loader's search path, where anyone may have put a library.
  std::string tried;
  std::string folder = own_folder(tried);
  void* lib = nullptr;
  if (!folder.empty()) {
    for (std::string candidate : {folder + "../lib/tanvo-launcher/app/" + kLibrary, folder + kLibrary}) {
      if (access(candidate.c_str(), F_OK) != 0) continue;
      lib = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL);
      if (lib) break;
      tried = dlerror();
    }
  }
  if (!lib) {
    std::fprintf(stderr, "tanvo-launcher: cannot load %s: %s\n", kLibrary,
                 tried.empty() ? "not found beside the executable" : tried.c_str());
    return 101;
  }
  auto entry = reinterpret_cast<int (*)(int, char**)>(dlsym(lib, kEntry));
  if (!entry) {
    std::fprintf(stderr, "tanvo-launcher: cannot load %s: %s\n", kLibrary, dlerror());
    return 101;
  }
  return entry(argc, argv);  // does not return: the application ends the process
}

}  // namespace launcher

int main(int argc, char** argv) {
  return launcher::main(argc, argv);
}
