// The `plumtide` URL hand-over, as the shell names it; the rules live in the config module.
#pragma once

#include "config/link_url.hpp"

namespace plumtide::shell {

using config::is_link_url;
using config::link_scheme;
using config::link_urls;
using config::pair_request;
using config::PairRequest;

}  // namespace plumtide::shell
