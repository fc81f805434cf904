/*
 * Parses absolute URLs with a byte-by-byte state machine that follows the URL Standard's basic
 * parser, then serialises them back. parse_url cleans the input first: invalid UTF-8 becomes
 * U+FFFD, C0 controls and spaces are trimmed from both ends, and tabs and newlines are removed
 * everywhere. It then runs a Parser, which holds a position, a state and a scratch buffer. Hosts
 * go to url_detail::parse_host, and path segments are gathered in a list and joined into Url::path
 * only after the last step. Url::href and Url::origin rebuild strings from the parsed fields, and
 * parse_form_urlencoded splits a query into name/value pairs.
 */
#include "config/url.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "config/url_host.hpp"
#include "proto/text.hpp"

namespace plumtide::config {
namespace {

using url_detail::append_percent_encoded;

// default_port is nullopt for file, so comparing it with a given port never matches.
struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};

// A scheme listed here is special: backslashes count as slashes, hosts are parsed as domains
// rather than opaque, and queries also encode '\''.
constexpr std::array<SpecialScheme, 6> special_schemes = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Linear search over six entries; the caller's scheme must already be lower case, as the scheme
// state makes it.
const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& special : special_schemes) {
        if (special.name == scheme) {
            return &special;
        }
    }
    return nullptr;
}

// Percent-encode sets, each a superset of the one before it.
bool in_c0_control_set(std::uint8_t b) {
    // Also covers DEL and every non-ASCII byte, so a UTF-8 sequence is encoded byte by byte: "é"
    // (C3 A9) becomes "%C3%A9".
    return b < 0x20 || b > 0x7E;
}

bool in_fragment_set(std::uint8_t b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}

bool in_query_set(std::uint8_t b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool in_special_query_set(std::uint8_t b) {
    return in_query_set(b) || b == '\'';
}

// '^' stays as written in paths, as Node's URL (our reference) keeps it.
bool in_path_set(std::uint8_t b) {
    return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}

bool in_userinfo_set(std::uint8_t b) {
    // The range '[' to '^' takes in '[', '\\', ']' and '^'; '%' is left out, so an existing escape
    // passes through unchanged.
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
           (b >= '[' && b <= '^') || b == '|';
}

// For example, '"' in a path segment becomes "%22" and 'a' is copied as is.
void append_encoded(std::string& out, char c, bool (*in_set)(std::uint8_t)) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (in_set(byte)) {
        append_percent_encoded(out, byte);
    } else {
        out.push_back(c);
    }
}

bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}

char ascii_lower(int c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool is_windows_drive_letter(std::string_view s) {
    // A '|' second character is accepted here and rewritten to ':' when the segment becomes the
    // first path segment.
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) {
    // The comparison ignores case, so "%2E" also counts; escapes are compared as text because '%'
    // is never re-encoded in paths.
    return s == "." || text::ascii_lower(s) == "%2e";
}

bool is_double_dot(std::string_view s) {
    const std::string lower = text::ascii_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Bytes are read as uint8_t (0 to 255), so -1 never collides with input.
constexpr int eof = -1;
constexpr std::uint32_t max_port = 65535;

// The basic URL parser without a base URL or state override. It walks UTF-8 bytes: every
// non-ASCII byte is treated alike by every state, and percent-encoding a code point is
// percent-encoding its bytes.
class Parser {
  public:
    explicit Parser(std::string input) : input_(std::move(input)) {}

    std::optional<Url> run() {
        for (;; ++pointer_) {
            const int c =
                pointer_ >= 0 && pointer_ < size()
                    ? static_cast<std::uint8_t>(input_[static_cast<std::size_t>(pointer_)])
                    : eof;
            if (!step(c)) {
                return std::nullopt;
            }
            if (pointer_ >= size()) {
                break;
            }
        }
        // Each segment gets a leading '/': {"a","b"} gives "/a/b", and an empty list leaves the
        // path empty. Opaque paths were already written into url_.path directly.
        if (!url_.opaque_path) {
            for (const auto& segment : path_) {
                url_.path += '/';
                url_.path += segment;
            }
        }
        return std::move(url_);
    }

  private:
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }

    // Looks at the byte after the current one without consuming it.
    bool remaining_starts_with(char c) const {
        return pointer_ + 1 < size() && input_[static_cast<std::size_t>(pointer_ + 1)] == c;
    }

    bool is_special_backslash(int c) const { return special_ && c == '\\'; }

    bool ends_authority(int c) const {
        return c == eof || c == '/' || c == '?' || c == '#' || is_special_backslash(c);
    }

    void shorten_path() {
        if (url_.scheme == "file" && path_.size() == 1 && path_[0].size() == 2 &&
            is_ascii_alpha(path_[0][0]) && path_[0][1] == ':') {
            return;  // a drive letter is never removed
        }
        if (!path_.empty()) {
            path_.pop_back();
        }
    }

    // opaque is true for non-special schemes. The buffer is cleared only on success, and a false
    // result fails the whole parse.
    bool set_host(bool opaque) {
        auto host = url_detail::parse_host(buffer_, opaque);
        if (!host) {
            return false;
        }
        url_.host = std::move(*host);
        buffer_.clear();
        return true;
    }

    // One run of the state machine on c; false is failure.
    bool step(int c) {
        // Every state returns true to continue; any adjustment of pointer_ is undone or completed
        // by the loop's increment that follows.
        switch (state_) {
            case State::scheme_start:
                if (!is_ascii_alpha(c)) {
                    return false;  // no scheme, and there is no base URL
                }
                buffer_.push_back(ascii_lower(c));
                state_ = State::scheme;
                return true;

            case State::scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer_.push_back(ascii_lower(c));
                    return true;
                }
                if (c != ':') {
                    return false;
                }
                // Clearing after the move puts the buffer back into a known empty state.
                url_.scheme = std::move(buffer_);
                buffer_.clear();
                special_ = find_special(url_.scheme) != nullptr;
                if (url_.scheme == "file") {
                    state_ = State::file;
                } else if (special_) {
                    state_ = State::special_authority_slashes;
                } else if (remaining_starts_with('/')) {
                    state_ = State::path_or_authority;
                    ++pointer_;
                } else {
                    // A non-special scheme without a following '/' has an opaque path, as in
                    // "mailto:x".
                    url_.opaque_path = true;
                    state_ = State::opaque_path;
                }
                return true;

            case State::special_authority_slashes:
                state_ = State::special_authority_ignore_slashes;
                if (c == '/' && remaining_starts_with('/')) {
                    ++pointer_;
                } else {
                    --pointer_;
                }
                return true;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state_ = State::authority;
                    --pointer_;
                }
                return true;

            case State::path_or_authority:
                if (c == '/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    --pointer_;
                }
                return true;

            case State::authority:
                if (c == '@') {
                    if (at_sign_seen_) {
                        buffer_.insert(0, "%40");
                    }
                    at_sign_seen_ = true;
                    for (const char b : buffer_) {
                        // password_token_seen_ persists across '@' signs, so only the first ':' in
                        // all the credentials separates username from password.
                        if (b == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        append_encoded(password_token_seen_ ? url_.password : url_.username, b,
                                       in_userinfo_set);
                    }
                    buffer_.clear();
                } else if (ends_authority(c)) {
                    if (at_sign_seen_ && buffer_.empty()) {
                        return false;  // credentials but no host
                    }
                    // Rewinds to the first byte after the last '@' (or the authority's start) so
                    // the host state reads that text again; the +1 offsets the loop's increment.
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state_ = State::host;
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                return true;

            case State::host:
                // A ':' inside brackets belongs to an IPv6 literal; in "[::1]:8080" only the colon
                // after ']' starts the port.
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty() || !set_host(!special_)) {
                        return false;
                    }
                    state_ = State::port;
                } else if (ends_authority(c)) {
                    --pointer_;
                    if (special_ && buffer_.empty()) {
                        return false;
                    }
                    if (!set_host(!special_)) {
                        return false;
                    }
                    state_ = State::path_start;
                } else {
                    if (c == '[') {
                        inside_brackets_ = true;
                    } else if (c == ']') {
                        inside_brackets_ = false;
                    }
                    buffer_.push_back(static_cast<char>(c));
                }
                return true;

            case State::port:
                if (is_ascii_digit(c)) {
                    buffer_.push_back(static_cast<char>(c));
                    return true;
                }
                if (!ends_authority(c)) {
                    return false;
                }
                if (!buffer_.empty()) {
                    std::uint32_t port = 0;
                    for (const char digit : buffer_) {
                        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                        // Checked after each digit, so the value never grows past 65535 plus one
                        // digit; leading zeros are allowed ("0080" is 80).
                        if (port > max_port) {
                            return false;
                        }
                    }
                    const auto* special = find_special(url_.scheme);
                    if (special == nullptr || special->default_port != port) {
                        url_.port = static_cast<std::uint16_t>(port);
                    }
                    buffer_.clear();
                }
                state_ = State::path_start;
                --pointer_;
                return true;

            case State::file:
                // A file URL always has a host, empty unless file_host sets one.
                url_.host = "";
                if (c == '/' || c == '\\') {
                    state_ = State::file_slash;
                } else {
                    state_ = State::path;
                    --pointer_;
                }
                return true;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state_ = State::file_host;
                } else {
                    state_ = State::path;
                    --pointer_;
                }
                return true;

            case State::file_host:
                if (!(c == eof || c == '/' || c == '\\' || c == '?' || c == '#')) {
                    buffer_.push_back(static_cast<char>(c));
                    return true;
                }
                --pointer_;
                if (is_windows_drive_letter(buffer_)) {
                    state_ = State::path;  // "file://C:/" names a drive, not a host; buffer kept
                } else if (buffer_.empty()) {
                    url_.host = "";
                    state_ = State::path_start;
                } else {
                    if (!set_host(false)) {
                        return false;
                    }
                    if (url_.host == "localhost") {
                        url_.host = "";
                    }
                    state_ = State::path_start;
                }
                return true;

            case State::path_start:
                // For special schemes a leading '/' or '\\' is consumed and the path state always
                // follows, so a path is always started.
                if (special_) {
                    state_ = State::path;
                    if (c != '/' && c != '\\') {
                        --pointer_;
                    }
                } else if (c == '?') {
                    url_.query = "";
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment = "";
                    state_ = State::fragment;
                } else if (c != eof) {
                    state_ = State::path;
                    if (c != '/') {
                        --pointer_;
                    }
                }
                return true;

            case State::path:
                if (c == eof || c == '/' || is_special_backslash(c) || c == '?' || c == '#') {
                    const bool slash = c == '/' || is_special_backslash(c);
                    // ".." removes the last segment; at the end of the path it also leaves an
                    // empty one, so "/a/b/.." gives "/a/".
                    if (is_double_dot(buffer_)) {
                        shorten_path();
                        if (!slash) {
                            path_.emplace_back();
                        }
                    } else if (is_single_dot(buffer_)) {
                        // "." adds nothing, except that at the end "/a/." keeps a trailing slash
                        // as "/a/".
                        if (!slash) {
                            path_.emplace_back();
                        }
                    } else {
                        if (url_.scheme == "file" && path_.empty() &&
                            is_windows_drive_letter(buffer_)) {
                            // Turns a first segment such as "C|" into "C:".
                            buffer_[1] = ':';
                        }
                        path_.push_back(std::move(buffer_));
                    }
                    buffer_.clear();
                    if (c == '?') {
                        url_.query = "";
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment = "";
                        state_ = State::fragment;
                    }
                } else {
                    append_encoded(buffer_, static_cast<char>(c), in_path_set);
                }
                return true;

            case State::opaque_path:
                if (c == '?') {
                    url_.query = "";
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment = "";
                    state_ = State::fragment;
                } else if (c != eof) {
                    // Opaque paths only encode controls and non-ASCII bytes; spaces and quotes
                    // stay as written.
                    append_encoded(url_.path, static_cast<char>(c), in_c0_control_set);
                }
                return true;

            case State::query:
                if (c == '#') {
                    url_.fragment = "";
                    state_ = State::fragment;
                } else if (c != eof) {
                    append_encoded(*url_.query, static_cast<char>(c),
                                   special_ ? in_special_query_set : in_query_set);
                }
                return true;

            case State::fragment:
                if (c != eof) {
                    append_encoded(*url_.fragment, static_cast<char>(c), in_fragment_set);
                }
                return true;
        }
        // Not reached while every State is handled above; it counts as failure.
        return false;
    }

    std::string input_;
    // Signed, because states step back by one and the authority state rewinds by a whole buffer.
    std::ptrdiff_t pointer_ = 0;
    State state_ = State::scheme_start;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    bool special_ = false;
    std::vector<std::string> path_;
    Url url_;
};

// Includes NUL and the space itself (0x00 to 0x20).
bool is_c0_control_or_space(char c) {
    return static_cast<std::uint8_t>(c) <= 0x20;
}

}  // namespace

bool Url::is_special() const {
    return find_special(scheme) != nullptr;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ":" + password;
            }
            out += "@";
        }
        out += *host;
        if (port) {
            out += ":" + std::to_string(*port);
        }
    } else if (!opaque_path && path.starts_with("//")) {
        out += "/.";  // keeps "web+x:/.//p" from reading back as a host
    }
    out += path;
    if (query) {
        out += "?" + *query;
    }
    if (fragment) {
        out += "#" + *fragment;
    }
    return out;
}

std::string Url::origin() const {
    if (scheme == "blob") {
        // The blob path is parsed as a URL of its own, and only http and https inner URLs give a
        // tuple origin; every other inner URL, or a failed parse, gives "null".
        const auto inner = parse_url(path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
        scheme == "ftp") {
        // These schemes are special, so they always have a host here; value_or only guards the
        // optional.
        std::string out = scheme + "://" + host.value_or("");
        if (port) {
            out += ":" + std::to_string(*port);
        }
        return out;
    }
    return "null";
}

std::optional<Url> parse_url(std::string_view input) {
    const std::string decoded =
        text::utf8_lossy({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    std::string_view trimmed = decoded;
    while (!trimmed.empty() && is_c0_control_or_space(trimmed.front())) {
        trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && is_c0_control_or_space(trimmed.back())) {
        trimmed.remove_suffix(1);
    }
    std::string cleaned;
    cleaned.reserve(trimmed.size());
    for (const char c : trimmed) {
        if (c != '\t' && c != '\n' && c != '\r') {
            cleaned.push_back(c);
        }
    }
    return Parser(std::move(cleaned)).run();
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    const auto decode = [](std::string_view part) {
        // '+' is replaced before percent-decoding, so "%2B" still yields a literal '+'.
        std::string plus_as_space(part);
        for (char& c : plus_as_space) {
            if (c == '+') {
                c = ' ';
            }
        }
        const std::string bytes = url_detail::percent_decode(plus_as_space);
        return text::utf8_lossy(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view sequence = query.substr(0, amp);
        if (!sequence.empty()) {
            // Only the first '=' splits: "a=b=c" gives ("a", "b=c"), a sequence without '=' gets
            // an empty value, and "a=1&&b" gives ("a","1") and ("b","").
            const std::size_t eq = sequence.find('=');
            const std::string_view name = sequence.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
            pairs.emplace_back(decode(name), decode(value));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

}  // namespace plumtide::config
