#include "json/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>

namespace plumtide::json {
namespace {

constexpr std::size_t max_depth = 1024;

using boost::json::error_code;
using boost::json::string_view;

}  // namespace

// Builds the Value tree from the parser's events. The parser checks the syntax and the UTF-8
// of every string; numbers reach here as the text they were written as.
class Reader {
  public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    std::optional<Value> take_root() { return std::move(root_); }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_array_begin(error_code&) {
        open_.push_back(Value(Value::Array{}));
        return true;
    }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code&) {
        open_.push_back(Value(Value::Object{}));
        return true;
    }
    bool on_object_end(std::size_t, error_code&) { return close(); }

    bool on_key_part(string_view part, std::size_t, error_code&) {
        pending_.append(part.data(), part.size());
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        pending_.append(part.data(), part.size());
        names_.push_back(std::exchange(pending_, {}));
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) {
        pending_.append(part.data(), part.size());
        return true;
    }
    bool on_string(string_view part, std::size_t, error_code&) {
        pending_.append(part.data(), part.size());
        return add(Value(std::exchange(pending_, {})));
    }

    // The parser's own conversion is not kept: it cannot tell 2^64 from 2^64 + 1, nor -0 from 0.
    bool on_number_part(string_view part, error_code&) {
        pending_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t, string_view part, error_code& ec) { return on_number(part, ec); }
    bool on_uint64(std::uint64_t, string_view part, error_code& ec) { return on_number(part, ec); }
    bool on_double(double, string_view part, error_code& ec) { return on_number(part, ec); }

    bool on_bool(bool value, error_code&) { return add(Value(value)); }
    bool on_null(error_code&) { return add(Value(std::monostate{})); }

    // Comments are not allowed by the options; the parser still asks for these.
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

  private:
    bool on_number(string_view part, error_code&) {
        pending_.append(part.data(), part.size());
        return add(Value(Value::Number{std::exchange(pending_, {})}));
    }

    bool close() {
        Value done = std::move(open_.back());
        open_.pop_back();
        return add(std::move(done));
    }

    bool add(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (auto* array = std::get_if<Value::Array>(&open_.back().data_)) {
            array->push_back(std::move(value));
        } else {
            // A member's name comes just before its value; a nested object's own names have
            // been taken by the time it closes.
            std::get<Value::Object>(open_.back().data_)
                .push_back(Member{std::move(names_.back()), std::move(value)});
            names_.pop_back();
        }
        return true;
    }

    std::vector<Value> open_;         // arrays and objects not yet closed, outermost first
    std::vector<std::string> names_;  // names of the members whose values are being read
    std::string pending_;             // a string, name or number given in parts
    std::optional<Value> root_;
};

Value::Value(Data data) : data_(std::move(data)) {}

std::optional<bool> Value::boolean() const {
    if (const bool* value = std::get_if<bool>(&data_)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Value::unsigned_integer() const {
    const auto* number = std::get_if<Number>(&data_);
    if (number == nullptr) {
        return std::nullopt;
    }
    const std::string& text = number->text;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign, and stops at a fraction or an exponent.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

const Value* find(const Value::Object& object, std::string_view name) {
    for (const auto& member : object) {
        if (member.name == name) {
            return &member.value;
        }
    }
    return nullptr;
}

std::optional<Value> parse(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = max_depth;
    boost::json::basic_parser<Reader> parser(options);
    if (text.empty()) {
        return std::nullopt;
    }
    error_code ec;
    // Stops after the value and the white space behind it; anything left over is refused.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) {
        return std::nullopt;
    }
    return parser.handler().take_root();
}

}  // namespace plumtide::json
