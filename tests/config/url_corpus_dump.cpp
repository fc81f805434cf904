// Prints parse_url's reading of every input of a corpus file as one JSON object a line, with
// the members Node's URL has, for url_differential.mjs to compare.
#include <iostream>

#include "config/url.hpp"
#include "proto/text.hpp"
#include "url_corpus.hpp"

namespace {

// Puts the comma first, so every call must follow the "input" member that opens the object.
void member(std::string& out, std::string_view name, std::string_view value) {
    out += ',';
    plumtide::text::append_json_string(out, name);
    out += ':';
    plumtide::text::append_json_string(out, value);
}

// Builds one JSON object for the input. A failed parse gives only "input" and "failure":true.
// Otherwise each member follows Node's URL form: protocol ends in ':', search starts with '?' and
// hash starts with '#'.
std::string describe(const std::string& input) {
    std::string out = "{\"input\":";
    plumtide::text::append_json_string(out, input);
    const auto url = plumtide::config::parse_url(input);
    if (!url) {
        return out + ",\"failure\":true}";
    }
    // An absent host and an absent port both print as "", so the printed output cannot tell absent
    // from empty.
    const std::string hostname = url->host.value_or("");
    const std::string port = url->port ? std::to_string(*url->port) : "";
    member(out, "href", url->href());
    member(out, "protocol", url->scheme + ":");
    member(out, "username", url->username);
    member(out, "password", url->password);
    member(out, "host", port.empty() ? hostname : hostname + ":" + port);
    member(out, "hostname", hostname);
    member(out, "port", port);
    member(out, "pathname", url->path);
    member(out, "search", url->query && !url->query->empty() ? "?" + *url->query : "");
    member(out, "hash", url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "");
    member(out, "origin", url->origin());
    return out + "}";
}

}  // namespace

// Exits with 2 when the argument count is wrong or the file cannot be read, and prints nothing on
// stdout in either case. Otherwise it prints one line per corpus input.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: url_corpus_dump CORPUS\n";
        return 2;
    }
    const auto inputs = plumtide::config::corpus::read(argv[1]);
    if (!inputs) {
        std::cerr << "url_corpus_dump: cannot read " << argv[1] << "\n";
        return 2;
    }
    for (const auto& input : *inputs) {
        std::cout << describe(input) << '\n';
    }
    return 0;
}
