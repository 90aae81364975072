/*
 * Words the messages for values that do not fit a record and pulls JSON tokens from a byte string
 * through one shared cursor, index_. A token reader moves the cursor past what it accepted, or
 * stores a message in error_, sets failed_ and reports failure, so callers must stop at the first
 * failure. Reading a container follows a fixed order, which parse_any shows: enter, eat the
 * bracket, ask for each element or key and read its value, leave, then end_seq or end_map.
 * Skipping an unwanted value keeps its own stack and leaves the depth counter alone. The final
 * function is a separate scan of raw text that needs no reader.
 */
#include "model/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/text_template.hpp"
#include "model/utf8.hpp"

namespace kb {

// Without a position the line and column are only placeholders of 0, so the message is returned
// alone.
std::string json_error_to_text(const JsonError& error) {
    if (!error.has_position) return error.message;
    return fill_template("{} at line {} column {}", {error.message, std::to_string(error.line), std::to_string(error.column)});
}

namespace codec {

// ---- Message texts ------------------------------------------------------------------------

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fill_template("invalid type: {}, expected {}", {found, expected});
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fill_template("invalid value: {}, expected {}", {found, expected});
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fill_template("invalid length {}, expected {}", {std::to_string(length), expected});
}

std::string missing_field(std::string_view key) { return fill_template("missing field `{}`", {key}); }

std::string duplicate_field(std::string_view key) { return fill_template("duplicate field `{}`", {key}); }

// The wording depends on the number of variants: one gives "expected `A`", two give "expected `A`
// or `B`", and three give "expected one of `A`, `B`, `C`". The order is that of the span.
std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
    if (variants.empty()) return fill_template("unknown variant `{}`, there are no variants", {found});
    std::string expected;
    if (variants.size() == 1) {
        expected = fill_template("`{}`", {variants[0]});
    } else if (variants.size() == 2) {
        expected = fill_template("`{}` or `{}`", {variants[0], variants[1]});
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += fill_template("`{}`", {variants[i]});
        }
    }
    return fill_template("unknown variant `{}`, expected {}", {found, expected});
}

std::string describe_unsigned(std::uint64_t value) { return fill_template("integer `{}`", {std::to_string(value)}); }

std::string describe_signed(std::int64_t value) { return fill_template("integer `{}`", {std::to_string(value)}); }

// Shortest digits that read back to the same double, written out in full without an exponent,
// with ".0" added to a whole number: 1.7 -> "1.7", 1e5 -> "100000.0", 1e-7 -> "0.0000001".
std::string describe_float(double value) {
    // Infinities and NaN must leave here: their text from to_chars has no exponent part, and the
    // code below relies on finding an 'e'.
    if (!std::isfinite(value)) return fill_template("floating point `{}`", {std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf"});
    // The shortest scientific form of a double is at most 24 characters, so the buffer cannot run
    // out and ec needs no test.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    // The mantissa digits without their point; together with the exponent they fix the value.
    // 123.45 is written "1.2345e+02", which gives digits "12345" and exponent 2.
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over first.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    std::string text;
    const int count = static_cast<int>(digits.size());
    if (exponent < 0) {
        // A negative exponent puts -exponent - 1 zeros between the point and the digits: 1e-7 has
        // digits "1" and exponent -7, so six zeros come before the 1.
        text = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (exponent + 1 >= count) {
        // All digits lie left of the point, so zeros fill the gap up to it: 1e5 has one digit and
        // exponent 5, which adds five zeros. Zero itself has digit "0" and exponent 0 and becomes
        // "0.0".
        text = digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0') + ".0";
    } else {
        // The point falls inside the digits, after exponent + 1 of them: "12345" with exponent 2
        // splits into "123" and "45".
        text = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
               digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return fill_template("floating point `{}{}`", {sign, text});
}

namespace {

// Characters a display of text shows as escapes: controls and a few invisible format characters.
bool shown_escaped(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

// Walks the text by code point, not by byte, so that a multi-byte character is either copied whole
// or escaped whole. Malformed bytes do not make it fail.
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        std::size_t bad = 0;
        const std::size_t n = utf8::decode(text, pos, cp, bad);
        if (n == 0) {
            // These three bytes are U+FFFD, the replacement character, in UTF-8. The cursor then
            // moves by `bad`, which has to be at least 1 for the loop to make progress.
            out += "\xEF\xBF\xBD";
            pos += bad;
            continue;
        }
        switch (cp) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            default:
                if (shown_escaped(cp)) {
                    char hex[12];
                    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
                    out += "\\u{";
                    out.append(hex, end);
                    out += "}";
                } else {
                    out.append(text.substr(pos, n));
                }
        }
        pos += n;
    }
    out += "\"";
    return out;
}

// `kind` tells which of the three value fields holds the number; the other two are not read.
std::string describe_number(const Number& number) {
    switch (number.kind) {
        case Number::Kind::Unsigned: return describe_unsigned(number.u);
        case Number::Kind::Signed: return describe_signed(number.i);
        case Number::Kind::Float: break;
    }
    return describe_float(number.f);
}

// Uses the same words for null, booleans and containers as peek_invalid_type, so a mismatch reads
// alike whether it is found in JSON text or in a parsed value.
std::string describe_value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
        case Type::discarded: return "null";
        case Type::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Type::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
        case Type::number_integer: return describe_signed(value.get<std::int64_t>());
        case Type::number_float: return describe_float(value.get<double>());
        case Type::string: return describe_string(value.get_ref<const std::string&>());
        case Type::array: return "sequence";
        case Type::object: return "map";
        case Type::binary: return "byte array";
    }
    return "null";
}

// ---- The text reader ----------------------------------------------------------------------

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The empty optional at the end of the text compares unequal to every character, so callers can
// write `peek() == '-'` without testing for the end first.
std::optional<unsigned char> TextReader::peek() const {
    if (index_ >= bytes_.size()) return std::nullopt;
    return static_cast<unsigned char>(bytes_[index_]);
}

std::optional<unsigned char> TextReader::peek_ws() {
    while (index_ < bytes_.size() && is_ws(static_cast<unsigned char>(bytes_[index_]))) ++index_;
    return peek();
}

TextReader::Position TextReader::position_of(std::size_t index) const {
    const std::string_view before = bytes_.substr(0, index);
    const std::size_t last_feed = before.rfind('\n');
    const std::size_t start_of_line = last_feed == std::string_view::npos ? 0 : last_feed + 1;
    const auto feeds = std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n');
    return {static_cast<std::size_t>(feeds) + 1, index - start_of_line};
}

// Replaces any error stored before, so a caller that goes on after a failure can lose the first
// message.
bool TextReader::fail_at(std::size_t index, std::string message) {
    const Position position = position_of(index);
    failed_ = true;
    error_ = JsonError{std::move(message), true, position.line, position.column};
    return false;
}

bool TextReader::fail(std::string message) { return fail_at(index_, std::move(message)); }

bool TextReader::fail_peek(std::string message) {
    // Reports as if the next byte had already been read: in "[1 2]" with the cursor on the '2' at
    // index 3, the column is 4. At the end of the text there is no next byte, so the index is
    // capped at the size.
    return fail_at(std::min(bytes_.size(), index_ + 1), std::move(message));
}

bool TextReader::fail_data(std::string message) {
    failed_ = true;
    error_ = JsonError{std::move(message), false, 0, 0};
    return false;
}

void TextReader::fix_position() {
    // Does nothing without a failure or once a position is set, so nested readers can each call it
    // and the first position given stays.
    if (!failed_ || error_.has_position) return;
    const Position position = position_of(index_);
    error_.has_position = true;
    error_.line = position.line;
    error_.column = position.column;
}

// Each byte is eaten before it is compared, so the reported column is that of the wrong byte. What
// follows the word is not looked at: "nullx" passes here, and the 'x' is left for the next read to
// reject.
bool TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= bytes_.size()) return fail("EOF while parsing a value");
        const char c = bytes_[index_++];
        if (c != expected) return fail("expected ident");
    }
    return true;
}

// Shifts in four digits of 4 bits each, which fill the 16 bits exactly: "00e9" gives 0xE9. Upper
// and lower case are both accepted.
bool TextReader::parse_hex4(std::uint16_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (index_ >= bytes_.size()) return fail("EOF while parsing a string");
        const int digit = hex_value(static_cast<unsigned char>(bytes_[index_++]));
        if (digit < 0) return fail("invalid escape");
        out = static_cast<std::uint16_t>((out << 4) | digit);
    }
    return true;
}

// Expects the backslash to be eaten already, and appends the decoded character to `out` as UTF-8.
bool TextReader::parse_escape(std::string& out) {
    if (index_ >= bytes_.size()) return fail("EOF while parsing a string");
    const char c = bytes_[index_++];
    switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return fail("invalid escape");
    }
    std::uint16_t first;
    if (!parse_hex4(first)) return false;
    // A value from 0xDC00 to 0xDFFF can only be the second half of a pair, so it is refused in
    // first place.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
        utf8::append(out, first);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        if (index_ >= bytes_.size()) return fail("EOF while parsing a string");
        if (bytes_[index_] != expected) {
            // Steps over the wrong byte so that the error position includes it.
            ++index_;
            return fail("unexpected end of hex escape");
        }
        ++index_;
    }
    std::uint16_t second;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail("lone leading surrogate in hex escape");
    const char32_t cp = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (second - 0xDC00);
    utf8::append(out, cp);
    return true;
}

// Alternates between copying a run of plain bytes and handling the byte that ended it: a quote, a
// backslash or a control character. `out` is appended to and not cleared, so callers pass an empty
// string.
bool TextReader::parse_string(std::string& out) {
    bool valid = true;
    for (;;) {
        const std::size_t start = index_;
        while (index_ < bytes_.size()) {
            // The unsigned type matters: as a signed char, a byte of 0x80 or above would be
            // negative and look like a control character.
            const auto c = static_cast<unsigned char>(bytes_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        const std::string_view run = bytes_.substr(start, index_ - start);
        // Bad UTF-8 is only noted here and reported at the closing quote. A bad escape, a control
        // character or a missing quote further on is therefore reported in its place.
        if (valid && !utf8::is_valid(run)) valid = false;
        out.append(run);
        if (index_ >= bytes_.size()) return fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(bytes_[index_++]);
        if (c == '"') {
            if (!valid) return fail("invalid unicode code point");
            return true;
        }
        if (c == '\\') {
            if (!parse_escape(out)) return false;
            continue;
        }
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

bool TextReader::ignore_string() {
    // Decoding into a throwaway string applies the same checks as a real read, so a bad escape or
    // bad UTF-8 fails even in a value nobody wants.
    std::string scratch;
    return parse_string(scratch);
}

// Consumes the characters of a number by the JSON grammar, at '-' or a digit.
bool TextReader::ignore_number() {
    if (peek() == '-') eat();
    if (index_ >= bytes_.size()) return fail("EOF while parsing a value");
    const auto first = static_cast<unsigned char>(bytes_[index_++]);
    if (first == '0') {
        // A leading zero must stand alone: "01" fails at the 1, while "0", "0.5" and "0e1" go on.
        if (auto next = peek(); next && is_digit(*next)) return fail_peek("invalid number");
    } else if (is_digit(first)) {
        while (peek() && is_digit(*peek())) eat();
    } else {
        return fail("invalid number");
    }
    // A fraction needs at least one digit after the point, and so does an exponent after its
    // optional sign. "1." at the end of the text is an EOF error, and "1.x" is an invalid number.
    if (peek() == '.') {
        eat();
        if (!peek()) return fail_peek("EOF while parsing a value");
        if (!is_digit(*peek())) return fail_peek("invalid number");
        while (peek() && is_digit(*peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        if (peek() == '+' || peek() == '-') eat();
        if (!peek()) return fail_peek("EOF while parsing a value");
        if (!is_digit(*peek())) return fail_peek("invalid number");
        while (peek() && is_digit(*peek())) eat();
    }
    return true;
}

// Lets ignore_number check the grammar and find the end, then converts the bytes it passed over.
// Whole numbers are tried as 64-bit integers first, because a double cannot hold all of them
// exactly.
bool TextReader::parse_number(Number& out) {
    const std::size_t start = index_;
    if (!ignore_number()) return false;
    const std::string_view text = bytes_.substr(start, index_ - start);
    const bool negative = text.front() == '-';
    const std::string_view magnitude = negative ? text.substr(1) : text;
    const bool whole = magnitude.find_first_of(".eE") == std::string_view::npos;
    if (whole) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
        if (ec == std::errc()) {
            if (!negative) {
                out = Number{Number::Kind::Unsigned, value, 0, 0};
                return true;
            }
            // The magnitude 2^63 is valid only for the lowest int64 value. It has no positive
            // int64 counterpart to negate, so it is mapped directly below.
            constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
            if (value != 0 && value <= most_negative) {
                const auto signed_value =
                    value == most_negative ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
                out = Number{Number::Kind::Signed, 0, signed_value, 0};
                return true;
            }
            // "-0" and negatives beyond 64 bits count as floating point values, as above 2^64 - 1.
        }
    }
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Out of range either way: decide by the decimal exponent of the first significant digit.
        const std::size_t e_pos = magnitude.find_first_of("eE");
        const std::string_view mantissa = magnitude.substr(0, e_pos);
        // A mantissa without a point counts as having it at the end; min turns the npos of a
        // failed search into that size.
        const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
        const std::size_t first_significant = mantissa.find_first_of("123456789");
        long long exponent = 0;
        if (e_pos != std::string_view::npos) {
            std::string_view digits = magnitude.substr(e_pos + 1);
            bool minus = false;
            if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
                minus = digits.front() == '-';
                digits.remove_prefix(1);
            }
            for (char c : digits) {
                // The cap keeps an exponent with very many digits from overflowing; a capped value
                // times ten still fits a long long.
                exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
            }
            if (minus) exponent = -exponent;
        }
        long long magnitude_exponent = exponent;
        if (first_significant != std::string_view::npos) {
            // Shifts the exponent by the place of the first nonzero digit: 250 adds 2 and 0.25
            // adds -1. So 1e400 comes to 400, which is too large, while 0.001e-400 comes to -403,
            // which is too small.
            magnitude_exponent += first_significant < point
                                      ? static_cast<long long>(point - first_significant) - 1
                                      : -static_cast<long long>(first_significant - point);
        }
        if (first_significant != std::string_view::npos && magnitude_exponent >= 0) {
            return fail("number out of range");
        }
        // A number too close to zero is accepted as zero and keeps its sign; only one too large is
        // an error.
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || std::isinf(value)) {
        return fail("number out of range");
    }
    out = Number{Number::Kind::Float, 0, 0, value};
    return true;
}

// A malformed scalar fails with its own syntax error, and the type mismatch is reported only once
// the scalar has been read in full.
bool TextReader::peek_invalid_type(std::string_view expected) {
    const auto b = peek_ws();
    std::string found;
    if (!b) return fail_peek("expected value");
    switch (*b) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            eat();
            std::string text;
            if (!parse_string(text)) return false;
            found = describe_string(text);
            break;
        }
        // Containers are named without eating the bracket, so the position reported is that of the
        // byte before it, whereas a scalar is reported at its last byte.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (*b != '-' && !is_digit(*b)) return fail_peek("expected value");
            Number number;
            if (!parse_number(number)) return false;
            found = describe_number(number);
        }
    }
    fail_data(invalid_type(found, expected));
    fix_position();
    return false;
}

// Each round reads one scalar or opening bracket, then closes as many containers as end there,
// then moves to the next value. In `[1,{"a":2}]` the '[' goes onto the stack when '{' opens; after
// the 2, the '}' pops it back and the ']' then finds the stack empty, which ends the value.
bool TextReader::skip_value() {
    std::vector<unsigned char> stack;  // the containers open around the current one
    // The innermost open container while a value is being read; empty only when the value being
    // skipped is itself at the top.
    std::optional<unsigned char> enclosing;
    for (;;) {
        const auto b = peek_ws();
        if (!b) return fail_peek("EOF while parsing a value");
        std::optional<unsigned char> opened;
        switch (*b) {
            case 'n': eat(); if (!parse_ident("ull")) return false; break;
            case 't': eat(); if (!parse_ident("rue")) return false; break;
            case 'f': eat(); if (!parse_ident("alse")) return false; break;
            case '"': eat(); if (!ignore_string()) return false; break;
            case '[':
            case '{':
                if (enclosing) stack.push_back(*enclosing);
                enclosing.reset();
                eat();
                opened = *b;
                break;
            default:
                if (*b != '-' && !is_digit(*b)) return fail_peek("expected value");
                if (!ignore_number()) return false;
        }
        unsigned char frame;
        bool accept_comma;
        if (opened) {
            frame = *opened;
            // Right after an opening bracket a closing one may follow but a comma may not: "[]" is
            // accepted, and "[,1]" fails in the next round as "expected value".
            accept_comma = false;
        } else if (enclosing) {
            frame = *enclosing;
            enclosing.reset();
            accept_comma = true;
        } else if (!stack.empty()) {
            frame = stack.back();
            stack.pop_back();
            accept_comma = true;
        } else {
            return true;
        }
        // Repeats for brackets that close in a row, as in "]]}". It ends at a comma, or at the
        // first item of a container just opened.
        for (;;) {
            const auto c = peek_ws();
            if (!c) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (*c == ',' && accept_comma) {
                eat();
                break;
            }
            const bool closes = (*c == ']' && frame == '[') || (*c == '}' && frame == '{');
            if (!closes) {
                if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            eat();
            // No container is left outside the one just closed, so the whole value has been
            // passed.
            if (stack.empty()) return true;
            frame = stack.back();
            stack.pop_back();
            accept_comma = true;
        }
        // In an object a key and its colon come before the next value. After a comma a '}' is
        // refused here, since a key must follow.
        if (frame == '{') {
            const auto k = peek_ws();
            if (!k) return fail_peek("EOF while parsing an object");
            if (*k != '"') return fail_peek("key must be a string");
            eat();
            if (!ignore_string()) return false;
            if (!parse_colon()) return false;
        }
        enclosing = frame;
    }
}

// `out` may already hold a value when reading fails, as for a misspelt `null`, so it counts only
// when the result is true.
bool TextReader::parse_any(nlohmann::json& out) {
    const auto b = peek_ws();
    if (!b) return fail_peek("EOF while parsing a value");
    switch (*b) {
        case 'n': eat(); out = nullptr; return parse_ident("ull");
        case 't': eat(); out = true; return parse_ident("rue");
        case 'f': eat(); out = false; return parse_ident("alse");
        case '"': {
            eat();
            std::string text;
            if (!parse_string(text)) return false;
            out = std::move(text);
            return true;
        }
        case '[': {
            // Called before the bracket is eaten, so that a depth error points at the bracket
            // itself.
            if (!enter()) return false;
            eat();
            out = nlohmann::json::array();
            bool first = true;
            for (;;) {
                const Next next = next_element(first);
                if (next == Next::Error) return false;
                if (next == Next::End) break;
                nlohmann::json element;
                if (!parse_any(element)) return false;
                out.push_back(std::move(element));
            }
            leave();
            return end_seq();
        }
        case '{': {
            if (!enter()) return false;
            eat();
            out = nlohmann::json::object();
            bool first = true;
            for (;;) {
                const Next next = next_key(first);
                if (next == Next::Error) return false;
                if (next == Next::End) break;
                // next_key stops at the opening quote, and parse_string expects it to be eaten.
                eat();
                std::string key;
                nlohmann::json value;
                if (!parse_string(key) || !parse_colon() || !parse_any(value)) return false;
                // A repeated key overwrites the earlier value, so the last one wins.
                out[key] = std::move(value);
            }
            leave();
            return end_map();
        }
        default: break;
    }
    if (*b != '-' && !is_digit(*b)) return fail_peek("expected value");
    Number number;
    if (!parse_number(number)) return false;
    // Keeps the reader's number class in the parsed value, so that describe_value later words it
    // as describe_number would.
    switch (number.kind) {
        case Number::Kind::Unsigned: out = number.u; break;
        case Number::Kind::Signed: out = number.i; break;
        case Number::Kind::Float: out = number.f; break;
    }
    return true;
}

bool TextReader::enter() {
    // The counter starts at kJsonNestingLimit + 1 = 128. The 127th open container brings it to 1
    // and passes; the 128th brings it to 0 and fails. Each success needs a matching leave, or
    // later siblings would count as nested.
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    return true;
}

// `first` starts as true for each container and is cleared at the first element. In "[1,2]" the
// calls stop at the 1, then pass the comma and stop at the 2, then return End with the ']' uneaten
// for end_seq. In "[,1]" the comma is returned as a Value, for the value reader to reject.
TextReader::Next TextReader::next_element(bool& first) {
    auto c = peek_ws();
    if (c == ']') return Next::End;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c) {
        if (!first) {
            fail_peek("expected `,` or `]`");
            return Next::Error;
        }
        first = false;
    } else {
        fail_peek("EOF while parsing a list");
        return Next::Error;
    }
    // A ']' without a comma before it has returned End above, so one seen here must follow a
    // comma.
    if (c == ']') {
        fail_peek("trailing comma");
        return Next::Error;
    }
    if (!c) {
        fail_peek("EOF while parsing a value");
        return Next::Error;
    }
    return Next::Value;
}

// Works like next_element, but also checks that a quote comes next, so "{,"  fails here and not in
// the value reader.
TextReader::Next TextReader::next_key(bool& first) {
    auto c = peek_ws();
    if (c == '}') return Next::End;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c) {
        if (!first) {
            fail_peek("expected `,` or `}`");
            return Next::Error;
        }
        first = false;
    } else {
        fail_peek("EOF while parsing an object");
        return Next::Error;
    }
    if (c == '"') return Next::Value;
    if (c == '}') {
        fail_peek("trailing comma");
    } else if (c) {
        fail_peek("key must be a string");
    } else {
        fail_peek("EOF while parsing a value");
    }
    return Next::Error;
}

// White space is allowed before the colon; any after it is left for the value reader to skip.
bool TextReader::parse_colon() {
    const auto c = peek_ws();
    if (c == ':') {
        eat();
        return true;
    }
    if (c) return fail_peek("expected `:`");
    return fail_peek("EOF while parsing an object");
}

// After Next::End the ']' is sure to be next. The other branches serve a reader that stopped
// earlier, for example after a fixed number of elements.
bool TextReader::end_seq() {
    const auto c = peek_ws();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        // Eating the comma moves the error to what follows it: "[1,]" is reported at the ']', and
        // "[1,2]" left after the 1 is reported at the 2.
        eat();
        if (peek_ws() == ']') return fail_peek("trailing comma");
        return fail_peek("trailing characters");
    }
    if (c) return fail_peek("trailing characters");
    return fail_peek("EOF while parsing a list");
}

bool TextReader::end_map() {
    const auto c = peek_ws();
    if (c == '}') {
        eat();
        return true;
    }
    // Unlike end_seq, this leaves the comma in place and reports the error at the comma itself.
    if (c == ',') return fail_peek("trailing comma");
    if (c) return fail_peek("trailing characters");
    return fail_peek("EOF while parsing an object");
}

// Leaves the stored error alone but may move the cursor, so an error still waiting for
// fix_position is then placed after the bracket.
void TextReader::end_after_failure(unsigned char closing) {
    if (peek_ws() == closing) eat();
}

bool TextReader::end_document() {
    if (peek_ws()) return fail_peek("trailing characters");
    return true;
}

}  // namespace codec

// Counts both bracket kinds in one depth and does not check that they pair up, so "[}" returns to
// depth 0.
bool exceeds_json_nesting_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string. If the backslash is
            // the last byte, the index passes the end and the loop stops.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Agrees with TextReader::enter: 127 open containers pass and the 128th does not. The
            // scan stops there without reading the rest.
            if (++depth > kJsonNestingLimit) return true;
        } else if (c == ']' || c == '}') {
            // Stray closing brackets must not take the depth below zero, or they would make room
            // for deeper nesting later in the text.
            if (depth > 0) --depth;
        }
    }
    return false;
}

}  // namespace kb
