#include "pairing/pairing.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "config/service_address.hpp"
#include "config/settings.hpp"
#include "json/json.hpp"
#include "pairing/claim_client.hpp"
#include "proto/text.hpp"

namespace plumtide::pairing {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The first max_chars Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {  // a lead byte starts the next character
            if (chars == max_chars) {
                return text.substr(0, i);
            }
            ++chars;
        }
    }
    return text;
}

std::optional<std::string_view> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(value);
}

}  // namespace

std::string normalize_code(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (const char c : code) {
        if (is_ascii_alnum(c)) {
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
    }
    return out;
}

std::string make_link_name(std::optional<std::string_view> computername,
                           std::optional<std::string_view> hostname) {
    // A value that is not valid Unicode counts as unset.
    const auto usable = [](std::optional<std::string_view> v) {
        return v.has_value() && text::is_valid_utf8(*v);
    };
    std::string_view raw;
    if (usable(computername)) {
        raw = *computername;
    } else if (usable(hostname)) {
        raw = *hostname;
    }
    const std::string_view name = first_chars(text::trim_white_space(raw), link_name_max_chars);
    return name.empty() ? std::string(fallback_link_name) : std::string(name);
}

namespace {

std::optional<std::string> system_host_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return std::nullopt;
    }
    return std::string(name.data());
}

}  // namespace

std::string read_link_name() {
    const auto computername = env_text("COMPUTERNAME");
    auto hostname = env_text("HOSTNAME");
    // Linux shells seldom export HOSTNAME; the system's host name is the value it would hold,
    // and the name users know their computer by.
    std::optional<std::string> system_name;
    if (!computername && !hostname) {
        system_name = system_host_name();
        if (system_name) {
            hostname = *system_name;
        }
    }
    return make_link_name(computername, hostname);
}

std::string claim_body(std::string_view code, std::string_view name) {
    std::string out = "{\"code\":";
    text::append_json_string(out, code);
    out += ",\"name\":";
    text::append_json_string(out, name);
    out += '}';
    return out;
}

std::optional<Claimed> decode_claimed(std::string_view body) {
    const auto document = json::parse(body);
    const json::Value::Object* object = document ? document->object() : nullptr;
    if (object == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> link_id;
    std::optional<std::string> token;
    for (const auto& field : *object) {
        std::optional<std::string>* target = nullptr;
        if (field.name == "linkId") {
            target = &link_id;
        } else if (field.name == "token") {
            target = &token;
        } else {
            continue;
        }
        const std::string* value = field.value.string();
        if (target->has_value() || value == nullptr) {
            return std::nullopt;  // twice, or not a string
        }
        *target = *value;
    }
    if (!link_id || !token) {
        return std::nullopt;
    }
    return Claimed{std::move(*link_id), std::move(*token)};
}

std::string_view refusal_message(long status) {
    switch (status) {
        case 400:
            return invalid_code_message;
        case 429:
            return too_many_attempts_message;
        default:
            return refused_message;
    }
}

namespace {

// One pairing at a time from storing to the restarted connection, so two pairings finishing
// together never leave one service's address with the other's token, and a rejection of the
// old token never removes the new one. No co_await inside.
bool store_and_restart(App& app, const std::string& server, const std::string& token) {
    std::lock_guard lock(app.pairing_mutex());
    // Address first, token second: a new token is never stored without the address that issued it.
    const auto& dir = app.settings_dir();
    auto settings = config::load_settings(dir);
    settings.server = server;
    if (config::save_settings(dir, settings)) {
        return false;
    }
    if (config::write_link_token(dir, token)) {
        return false;
    }
    // The loop that runs (with the old address and token, if any) gives way to the new pairing.
    app.restart_connection();
    return true;
}

}  // namespace

boost::asio::awaitable<PairingResult> run_pairing(App& app, std::string server, std::string code,
                                                  PairingOptions options) {
    const std::string name = read_link_name();

    auto url = config::claim_url(server);
    if (!url) {
        co_return std::unexpected(std::move(url.error()));
    }
    const std::string normalized = normalize_code(code);
    if (normalized.size() != code_length) {
        co_return std::unexpected(std::string(code_length_message));
    }

    // Built apart from the co_await: g++ 12 destroys aggregate temporaries inside a co_await
    // expression twice.
    ClaimRequest request{
        .url = std::move(*url),
        .body = claim_body(normalized, name),
        .limit = options.timings.claim_limit,
    };
    const ClaimReply reply = co_await post_claim(std::move(request));
    switch (reply.kind) {
        case ClaimReply::Kind::unreachable:
            co_return std::unexpected(std::string(unreachable_message));
        case ClaimReply::Kind::refused:
            co_return std::unexpected(std::string(refusal_message(reply.status)));
        case ClaimReply::Kind::body_failed:
            co_return std::unexpected(std::string(unexpected_answer_message));
        case ClaimReply::Kind::answered:
            break;
    }
    const auto claimed = decode_claimed(reply.body);
    if (!claimed) {
        co_return std::unexpected(std::string(unexpected_answer_message));
    }

    if (!store_and_restart(app, server, claimed->token)) {
        co_return std::unexpected(std::string(save_failed_message));
    }
    co_return name;
}

boost::asio::awaitable<PairingResult> pair(App& app, std::string code, PairingOptions options) {
    auto server = config::load_settings(app.settings_dir()).server;
    if (!server) {
        co_return std::unexpected(std::string(no_server_message));
    }
    co_return co_await run_pairing(app, std::move(*server), std::move(code), std::move(options));
}

}  // namespace plumtide::pairing
