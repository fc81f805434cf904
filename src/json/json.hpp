// JSON documents read whole. The text is checked as JSON throughout (syntax, UTF-8, nothing
// after the value but white space), while a number is kept as written until someone reads it:
// a number too large for any machine type cannot make a document unreadable unless it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plumtide::json {

struct Member;

class Value {
  public:
    using Array = std::vector<Value>;
    // Members in written order; a name written twice is kept twice, for the reader to judge.
    using Object = std::vector<Member>;

    enum class Kind { null, boolean, number, string, array, object };

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    std::optional<bool> boolean() const;
    // Nothing unless the value is of that kind.
    const std::string* string() const { return std::get_if<std::string>(&data_); }
    const Array* array() const { return std::get_if<Array>(&data_); }
    const Object* object() const { return std::get_if<Object>(&data_); }
    // A number written as a whole number without sign, fraction or exponent, up to 2^64 - 1.
    std::optional<std::uint64_t> unsigned_integer() const;

  private:
    friend class Reader;
    struct Number {
        std::string text;
    };
    // Alternatives in the order of Kind.
    using Data = std::variant<std::monostate, bool, Number, std::string, Array, Object>;

    explicit Value(Data data);  // out of line: Member is not complete here

    Data data_;
};

struct Member {
    std::string name;
    Value value;
};

// The first member of that name, or nothing.
const Value* find(const Value::Object& object, std::string_view name);

// Nothing when the text is not one JSON value, or nests deeper than 1024 arrays and objects.
// The one number refused wherever it stands is one whose exponent exceeds 2^31 - 1 in size
// (such as 1e9999999999): the parser gives up on it before any reader is asked.
std::optional<Value> parse(std::string_view text);

}  // namespace plumtide::json
