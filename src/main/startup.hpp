// The start-up handler: the steps that run once the single instance is ours, in order.
#pragma once

#include <string>
#include <vector>

namespace plumtide::shell {

class Shell;
class SingleInstance;

// False when start-up fails (the caller then ends with "failed to run Plumtide Link").
bool start_up(Shell& shell, SingleInstance& instance, const std::vector<std::string>& args);

}  // namespace plumtide::shell
