// Decoding of the service's text messages. Strict: a message is used whole or not at all.
#include <algorithm>

#include "json/json.hpp"
#include "proto/proto.hpp"

namespace plumtide::proto {
namespace {

// Member and kind names are matched byte for byte, so differently cased names are ignored as
// unknown members or kinds.
constexpr std::string_view type_member = "type";
constexpr std::string_view printers_type = "printers";
constexpr std::string_view demand_type = "demand";
constexpr std::string_view printers_member = "printers";
constexpr std::string_view printer_ids_member = "printerIds";
constexpr std::string_view printer_id_member = "printerId";
constexpr std::string_view serial_member = "serial";
constexpr std::string_view access_code_member = "accessCode";
constexpr std::string_view model_member = "model";

using json::Value;

// Every member is kept as written, so a name that occurs twice is seen here.
bool member_names_unique(const Value::Object& members) {
    // Sorting views of the names puts repeats next to each other, where adjacent_find sees them:
    // names type, a, type sort to a, type, type and give false. An empty object gives true.
    std::vector<std::string_view> names;
    names.reserve(members.size());
    for (const auto& field : members) {
        names.push_back(field.name);
    }
    std::ranges::sort(names);
    return std::ranges::adjacent_find(names) == names.end();
}

// Only a JSON string yields text; null and every other type give nothing.
std::optional<std::string> read_string(const Value& value) {
    if (const std::string* text = value.string()) {
        return *text;
    }
    return std::nullopt;
}

// A string or null; false for any other JSON type.
bool read_optional_string(const Value& value, std::optional<std::string>& out) {
    // Null clears out, so the member counts as absent. Any non-string type leaves out empty and
    // returns false.
    if (value.is_null()) {
        out.reset();
        return true;
    }
    out = read_string(value);
    return out.has_value();
}

std::optional<Printer> read_printer(const Value& value) {
    const Value::Object* members = value.object();
    // A printer entry has its own member list, so it gets its own uniqueness check.
    if (members == nullptr || !member_names_unique(*members)) {
        return std::nullopt;
    }
    Printer printer;
    bool has_id = false;
    // Unknown members are skipped. A missing serial leaves it empty, but any known member of the
    // wrong type refuses the printer, and with it the whole message.
    for (const auto& field : *members) {
        if (field.name == printer_id_member) {
            auto id = read_string(field.value);
            if (!id) {
                return std::nullopt;
            }
            printer.printer_id = std::move(*id);
            has_id = true;
        } else if (field.name == serial_member) {
            auto serial = read_string(field.value);
            if (!serial) {
                return std::nullopt;
            }
            printer.serial = std::move(*serial);
        } else if (field.name == access_code_member) {
            if (!read_optional_string(field.value, printer.access_code)) {
                return std::nullopt;
            }
        } else if (field.name == model_member) {
            if (!read_optional_string(field.value, printer.model)) {
                return std::nullopt;
            }
        }
    }
    // printerId is the one required member; without it an otherwise valid entry is refused.
    if (!has_id) {
        return std::nullopt;
    }
    return printer;
}

// Names were already checked as unique by decode_incoming, so at most one printers member is
// found. When it is missing, the result is a message with an empty list, not a failure.
std::optional<Incoming> read_printers(const Value::Object& members) {
    Incoming::Printers message;
    for (const auto& field : members) {
        if (field.name != printers_member) {
            continue;
        }
        const Value::Array* entries = field.value.array();
        if (entries == nullptr) {
            return std::nullopt;
        }
        for (const auto& entry : *entries) {
            auto printer = read_printer(entry);
            // One bad entry discards the whole message, not only that entry.
            if (!printer) {
                return std::nullopt;
            }
            message.printers.push_back(std::move(*printer));
        }
    }
    return Incoming{std::move(message)};
}

// Same shape as read_printers: a missing printerIds gives an empty demand. Repeated ids are kept
// as written, and a non-string entry refuses the message.
std::optional<Incoming> read_demand(const Value::Object& members) {
    Incoming::Demand message;
    for (const auto& field : members) {
        if (field.name != printer_ids_member) {
            continue;
        }
        const Value::Array* entries = field.value.array();
        if (entries == nullptr) {
            return std::nullopt;
        }
        for (const auto& entry : *entries) {
            auto id = read_string(entry);
            if (!id) {
                return std::nullopt;
            }
            message.printer_ids.push_back(std::move(*id));
        }
    }
    return Incoming{std::move(message)};
}

}  // namespace

// Only the object form is read. The same content written as a JSON array (the kind name,
// then the members in table order) is refused: the service sends objects.
std::optional<Incoming> decode_incoming(std::string_view text) {
    // Numbers are never read here, so no number can spoil a message.
    const auto document = json::parse(text);
    // A failed parse, or a top level that is not an object, gives nothing.
    const Value::Object* members = document ? document->object() : nullptr;
    if (members == nullptr || !member_names_unique(*members)) {
        return std::nullopt;
    }
    // type views text owned by document, which lives until the function returns.
    std::string_view type;
    bool has_type = false;
    for (const auto& field : *members) {
        if (field.name == type_member) {
            const std::string* text_value = field.value.string();
            // A type member that is not a string refuses the message.
            if (text_value == nullptr) {
                return std::nullopt;
            }
            type = *text_value;
            has_type = true;
        }
    }
    if (!has_type) {
        return std::nullopt;
    }
    if (type == printers_type) {
        return read_printers(*members);
    }
    if (type == demand_type) {
        return read_demand(*members);
    }
    // An unknown kind is refused, not ignored.
    return std::nullopt;
}

}  // namespace plumtide::proto
