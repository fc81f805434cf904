#include "main/window_role.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/window_app.hpp"
#include "main/window_host.hpp"

// The window module's bytes, linked into this executable at build time. Carried inside rather
// than beside it, so self-update keeps replacing one file, and the helper always runs the module
// of the very build that started it.
extern "C" const unsigned char _binary_plumtide_window_so_start[];
extern "C" const unsigned char _binary_plumtide_window_so_end[];

namespace plumtide::shell {

std::optional<int> window_role_socket() {
    const char* value = std::getenv(window_role_variable);
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(value);
    int socket = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), socket);
    // Not passed on to the web engine's own processes.
    ::unsetenv(window_role_variable);
    if (error != std::errc{} || end != text.data() + text.size() || socket < 0) {
        return std::nullopt;
    }
    return socket;
}

int run_window_role(int argc, char** argv, int link_socket) {
    // Told apart from the Link in process lists.
    ::prctl(PR_SET_NAME, "plumtide-window");
    // The module is loaded from memory: nothing is written to the file system for it.
    const int module = ::memfd_create("plumtide-window", MFD_CLOEXEC);
    if (module < 0) {
        std::perror("window helper: memfd_create");
        return 1;
    }
    const unsigned char* at = _binary_plumtide_window_so_start;
    while (at < _binary_plumtide_window_so_end) {
        const auto written =
            ::write(module, at, static_cast<std::size_t>(_binary_plumtide_window_so_end - at));
        if (written <= 0) {
            std::perror("window helper: writing the module");
            return 1;
        }
        at += written;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(module);
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "window helper: %s\n", ::dlerror());
        return 1;
    }
    ::close(module);
    auto* entry =
        reinterpret_cast<PlumtideWindowMain*>(::dlsym(handle, plumtide_window_main_symbol));
    if (entry == nullptr) {
        std::fprintf(stderr, "window helper: %s\n", ::dlerror());
        return 1;
    }
    return entry(argc, argv, link_socket);
}

}  // namespace plumtide::shell
