// The Link's executable in its second role: the window helper. The role is chosen by the
// environment the Link starts the helper with, never by a user's argument.
#pragma once

#include <optional>

namespace plumtide::shell {

// The socket to the Link when this process was started as the window helper.
std::optional<int> window_role_socket();

// Loads the window module carried inside this executable and runs the helper.
int run_window_role(int argc, char** argv, int link_socket);

}  // namespace plumtide::shell
