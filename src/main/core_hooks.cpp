/*
 * Fills CoreHooks with the built-in update settings and two pairing hooks that forward straight to
 * the pairing module; every other field keeps its default.
 */
#include "main/core_hooks.hpp"

#include "pairing/pairing.hpp"

namespace plumtide::shell {

CoreHooks core_hooks() {
    CoreHooks hooks;
    hooks.update = update::built_in_update_settings();
    hooks.pair_stored = [](App& app, std::string code) {
        return pairing::pair(app, std::move(code));
    };
    hooks.pair_with_server = [](App& app, std::string server, std::string code) {
        return pairing::run_pairing(app, std::move(server), std::move(code));
    };
    return hooks;
}

}  // namespace plumtide::shell
