// The window helper's program: the window `main` with its page and the page's bridge, in a
// process of its own so the Link's never loads the web engine. Built as a module that only the
// helper loads; it talks to the Link over the socket it inherited.
#pragma once

extern "C" {
// Runs the helper's event loop until the Link closes its end of `link_socket`.
using PlumtideWindowMain = int(int argc, char** argv, int link_socket);
[[gnu::visibility("default")]] int plumtide_window_main(int argc, char** argv, int link_socket);
}

inline constexpr char plumtide_window_main_symbol[] = "plumtide_window_main";
