// Text messages from the service.
#include "fuzz_check.hpp"
#include "proto/proto.hpp"
#include "proto/text.hpp"

namespace {

using namespace plumtide;

// An absent access code or model is written as the JSON literal null, so the encoded message keeps
// the difference between absent and empty.
void append_optional(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        text::append_json_string(out, *value);
    } else {
        out += "null";
    }
}

// The message written back as JSON, to check that decoding it gives the same value.
std::string encode(const proto::Incoming& incoming) {
    std::string out;
    // Any message that is not a printer list is encoded as a demand.
    if (const auto* list = std::get_if<proto::Incoming::Printers>(&incoming.message)) {
        out = R"({"type":"printers","printers":[)";
        for (const auto& printer : list->printers) {
            // The comma goes before each element but the first: just after the opening bracket the
            // last character is '[', so two printers give [{...},{...}].
            out += out.back() == '[' ? "" : ",";
            out += R"({"printerId":)";
            text::append_json_string(out, printer.printer_id);
            out += R"(,"serial":)";
            text::append_json_string(out, printer.serial);
            out += R"(,"accessCode":)";
            append_optional(out, printer.access_code);
            out += R"(,"model":)";
            append_optional(out, printer.model);
            out += "}";
        }
    } else {
        out = R"({"type":"demand","printerIds":[)";
        for (const auto& id : std::get<proto::Incoming::Demand>(incoming.message).printer_ids) {
            out += out.back() == '[' ? "" : ",";
            text::append_json_string(out, id);
        }
    }
    // One "]}" closes both shapes: the array that was opened and then the object.
    out += "]}";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message = fuzz::as_text(data, size);
    const auto incoming = proto::decode_incoming(message);
    if (!incoming) {
        return 0;
    }
    // A decode may only succeed on valid UTF-8 input, so a message read from broken bytes is a
    // failure.
    fuzz::check(text::is_valid_utf8(message), "message read from invalid UTF-8");
    const std::string written = encode(*incoming);
    fuzz::check(text::is_valid_utf8(written), "decoded texts are not UTF-8");
    // The re-encoded message must decode to an equal Incoming. Decoding must therefore keep every
    // value this encoding writes: printer ids, serials, access codes, models and demanded ids.
    fuzz::check(proto::decode_incoming(written) == incoming, "message does not read back");
    return 0;
}
