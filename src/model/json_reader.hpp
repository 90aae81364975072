#pragma once
// The strict reader of JSON text, and the message texts that every record reader shares.
//
// TextReader walks the bytes once, pulling tokens as the record declarations ask for them
// (json_codec.hpp), so a document is never held as a tree. Values the reader does not know are
// skipped without recursion, however deep they nest; only containers that are read into records
// and lists count against the nesting limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kb {

// A failure of the JSON reader or writer. Messages from JSON text carry the place where
// reading stopped; messages from a parsed value or an io error have none.
struct JsonError {
    std::string message;
    bool has_position = false;
    std::size_t line = 0;
    std::size_t column = 0;
};

// The reader's message, followed by " at line {} column {}" when it came from JSON text.
std::string json_error_to_text(const JsonError& error);

// The most arrays and objects that may be open at once in JSON text the program reads.
inline constexpr int kJsonNestingLimit = 127;

// True when `text` opens more than kJsonNestingLimit arrays and objects at once. One pass over
// the bytes, brackets inside strings not counted; the text need not be valid JSON. Requests are
// checked with it before any recursive parse or copy of their value.
bool exceeds_json_nesting_limit(std::string_view text);

// The answer to a request or call that exceeds it.
inline constexpr std::string_view kRequestTooDeep =
    "The request is nested too deeply: at most 127 arrays and objects may be open at once.";

namespace codec {

// ---- Message texts ------------------------------------------------------------------------

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `{}`, expected one of `A`, `B`, ..."
std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants);

// Descriptions of a value found where another was expected.
std::string describe_unsigned(std::uint64_t value);  // integer `5`
std::string describe_signed(std::int64_t value);     // integer `-5`
std::string describe_float(double value);            // floating point `1.5`, `100000.0`
std::string describe_string(std::string_view text);  // string "text", escaped for display
std::string describe_value(const nlohmann::json& value);

// A JSON number as the reader classifies it: a plain non-negative whole number that fits 64 bits,
// a negative whole number that fits 64 bits, or anything else (fraction, exponent, too large).
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

std::string describe_number(const Number& number);

// ---- The text reader ----------------------------------------------------------------------

class TextReader {
public:
    explicit TextReader(std::string_view bytes) : bytes_(bytes) {}

    // Skips white space (space, tab, line feed, carriage return) and shows the next byte.
    std::optional<unsigned char> peek_ws();
    std::optional<unsigned char> peek() const;
    void eat() { ++index_; }

    // Failures. Each returns false so that a reader can `return r.fail(...)`.
    bool fail(std::string message);       // at the last byte read
    bool fail_peek(std::string message);  // at the next byte
    bool fail_data(std::string message);  // position given later by fix_position
    // Gives an error without a position the place reading has reached.
    void fix_position();
    bool failed() const { return failed_; }
    JsonError take_error() { return std::move(error_); }

    // Tokens. parse_ident and parse_string expect their first byte already eaten.
    bool parse_ident(std::string_view rest);
    bool parse_string(std::string& out);
    bool parse_number(Number& out);  // at '-' or a digit
    // Consumes the scalar at the next byte to describe it, then fails with
    // "invalid type: {}, expected {}"; at a byte that starts no value, "expected value".
    bool peek_invalid_type(std::string_view expected);
    // Skips one value of any depth, without recursion.
    bool skip_value();
    // Reads one value of any kind into a parsed value; its containers count against the
    // nesting limit, so the recursion stays shallow.
    bool parse_any(nlohmann::json& out);

    // Nesting of containers read into records and lists: at most 127 open at once.
    bool enter();
    void leave() { ++remaining_depth_; }

    // Element and member access inside an opened '[' or '{'.
    enum class Next { Value, End, Error };
    Next next_element(bool& first);
    Next next_key(bool& first);  // at the opening quote of the key on Value
    bool parse_colon();
    bool end_seq();
    bool end_map();
    // Consumes the closing bracket of a container whose reading failed, if it is next.
    void end_after_failure(unsigned char closing);

    // After the document's value only white space may follow.
    bool end_document();

private:
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    Position position_of(std::size_t index) const;
    bool fail_at(std::size_t index, std::string message);
    bool ignore_string();
    bool ignore_number();
    bool parse_escape(std::string& out);
    bool parse_hex4(std::uint16_t& out);

    std::string_view bytes_;
    std::size_t index_ = 0;
    int remaining_depth_ = kJsonNestingLimit + 1;
    bool failed_ = false;
    JsonError error_;
};

}  // namespace codec
}  // namespace kb
