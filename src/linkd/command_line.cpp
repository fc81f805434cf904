/*
 * Turns the daemon's arguments into a Command or a UsageError in two passes. The first pass walks
 * every argument and collects options wherever they stand, before or after the command word, and
 * gathers the rest as words; "--" makes every later argument a word. The second pass dispatches on
 * the first word and checks the count and shape of what follows it. Help is answered after the
 * options are checked but before the command is, so an unknown option still fails with --help
 * while a bad command does not.
 */
#include "linkd/command_line.hpp"

#include <vector>

#include "camera/camera.hpp"
#include "config/link_url.hpp"
#include "proto/text.hpp"

namespace plumtide::linkd {

const std::string_view usage_text =
    R"(Usage: plumtide-linkd COMMAND [ARGUMENTS] [--settings-dir DIR]

The Plumtide Link without a desktop: relays the cameras of the printers beside it to Plumtide.

Commands:
  pair CODE [--server URL]   pair with the code Plumtide shows (the stored address without --server)
  pair 'plumtide://pair?code=...&server=...'
                             pair with the address and code of a pairing link
  run                        serve: connect to Plumtide, find the printers, relay their cameras
  status                     paired or not, the service address, the hand-filled printers
  unpair                     forget the link token
  hosts set SERIAL ADDRESS   reach the printer SERIAL at ADDRESS (a host name or IP address)
  hosts remove SERIAL        forget the address of the printer SERIAL

Options:
  --settings-dir DIR         the settings folder (default: the desktop Link's)
  -h, --help                 show this text

Exit status: 0 done, 1 failed, 2 bad command line, 3 not paired (or refused by Plumtide).
)";

namespace {

constexpr std::string_view settings_dir_option = "--settings-dir";
constexpr std::string_view server_option = "--server";

// Every control character (and DEL) is refused: none belongs in a serial or an address, and
// the user sees what was stored.
bool is_clean_text(std::string_view text) {
    // Empty text and invalid UTF-8 are refused first, so bytes of 0x80 and above can pass the
    // loop: they belong to validated multibyte characters.
    if (text.empty() || !text::is_valid_utf8(text)) {
        return false;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A tab (0x09) in "AB\tC" fails here, as do a newline (0x0A) and DEL.
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string unexpected_arguments(std::string_view command) {
    return "too many arguments for '" + std::string(command) + "'";
}

}  // namespace

std::expected<Command, UsageError> parse_command_line(std::span<const std::string> args) {
    // Help stays the action when --help or the lone word "help" returns early below.
    Command command{Help{}, std::nullopt};
    std::optional<std::string> server;
    std::vector<std::string> words;
    bool options_ended = false;
    bool help = false;

    // An option's value: "--name VALUE" or "--name=VALUE"; `i` is moved past what was used.
    const auto option_value = [&](std::string_view name, std::size_t& i,
                                  std::optional<std::string>& out) -> std::optional<UsageError> {
        const std::string_view arg = args[i];
        std::string value;
        // This runs only after is_option has matched, so an argument that is not exact holds
        // "name=" and the value starts one past the '='. "--server=" gives an empty value.
        if (arg == name) {
            if (i + 1 >= args.size()) {
                return std::string(name) + " needs a value";
            }
            // The next argument is taken as it is, even when it starts with '-': "--server --help"
            // sets the server to "--help".
            value = args[++i];
        } else {
            value = std::string(arg.substr(name.size() + 1));
        }
        // A repeat is reported before an empty value, so "--server a --server=" gives "given
        // twice".
        if (out) {
            return std::string(name) + " given twice";
        }
        if (value.empty()) {
            return std::string(name) + " needs a value";
        }
        out = std::move(value);
        return std::nullopt;
    };
    // "--server=x" matches, but "--serverx" does not and ends as an unknown option.
    const auto is_option = [](std::string_view arg, std::string_view name) {
        return arg == name ||
               (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
    };

    std::optional<std::string> settings_dir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" counts as a word. Options and words may interleave, so "pair --server URL
        // CODE" and "pair CODE --server URL" parse the same way.
        if (options_ended || !arg.starts_with('-') || arg == "-") {
            words.emplace_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "-h" || arg == "--help") {
            // The flag only marks that help is wanted. The remaining arguments are still read, so
            // a later bad option is still an error.
            help = true;
        } else if (is_option(arg, settings_dir_option)) {
            if (auto error = option_value(settings_dir_option, i, settings_dir)) {
                return std::unexpected(std::move(*error));
            }
        } else if (is_option(arg, server_option)) {
            if (auto error = option_value(server_option, i, server)) {
                return std::unexpected(std::move(*error));
            }
        } else {
            return std::unexpected("unknown option '" + std::string(arg) + "'");
        }
    }
    // This is set before the help return, so a help command also carries the settings folder.
    if (settings_dir) {
        command.settings_dir = std::filesystem::path(*settings_dir);
    }
    // "help" counts only when it is the sole word; "help run" falls through to an unknown command.
    if (help || (words.size() == 1 && words[0] == "help")) {
        return command;
    }
    if (words.empty()) {
        return std::unexpected("no command given");
    }

    const std::string& name = words[0];
    const std::span<const std::string> rest = std::span(words).subspan(1);
    // This is checked before any command's own rules, so "run --server URL extra" reports the
    // misplaced --server and not the extra argument.
    if (server && name != "pair") {
        return std::unexpected("--server belongs to 'pair'");
    }
    if (name == "pair") {
        if (rest.empty()) {
            return std::unexpected("'pair' needs a code, or a plumtide://pair link");
        }
        if (rest.size() > 1) {
            return std::unexpected(unexpected_arguments(name));
        }
        // Anything that is not a pairing link is taken as the code itself.
        if (config::is_link_url(rest[0])) {
            if (server) {
                return std::unexpected("a pairing link carries its server; leave out --server");
            }
            auto request = config::pair_request(rest[0]);
            if (!request) {
                return std::unexpected(
                    "not a pairing link: it needs plumtide://pair?code=...&server=...");
            }
            command.action = Pair{std::move(request->code), std::move(request->server)};
        } else {
            command.action = Pair{rest[0], std::move(server)};
        }
    } else if (name == "run" || name == "status" || name == "unpair") {
        if (!rest.empty()) {
            return std::unexpected(unexpected_arguments(name));
        }
        if (name == "run") {
            command.action = Run{};
        } else if (name == "status") {
            command.action = Status{};
        } else {
            command.action = Unpair{};
        }
    } else if (name == "hosts") {
        if (rest.empty()) {
            return std::unexpected("'hosts' needs 'set SERIAL ADDRESS' or 'remove SERIAL'");
        }
        const std::string& verb = rest[0];
        // The count includes the verb: "set SERIAL ADDRESS" is 3 words and "remove SERIAL" is 2.
        // Any other verb maps to 0.
        const std::size_t wanted = verb == "set" ? 3 : verb == "remove" ? 2 : 0;
        if (wanted == 0) {
            return std::unexpected("unknown 'hosts' command '" + verb + "'");
        }
        if (rest.size() != wanted) {
            return std::unexpected(verb == "set" ? "usage: hosts set SERIAL ADDRESS"
                                                 : "usage: hosts remove SERIAL");
        }
        // The serial is checked for both verbs. The address is judged only by is_plain_host.
        if (!is_clean_text(rest[1])) {
            return std::unexpected("the serial must be printable text");
        }
        if (verb == "set") {
            if (!camera::is_plain_host(rest[2])) {
                return std::unexpected(
                    "the address must be a host name or an IP address, without a port");
            }
            command.action = HostsSet{rest[1], rest[2]};
        } else {
            command.action = HostsRemove{rest[1]};
        }
    } else {
        return std::unexpected("unknown command '" + name + "'");
    }
    return command;
}

}  // namespace plumtide::linkd
