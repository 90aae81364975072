/*
 * Builds JSON text by appending to one string as the calls arrive, with no tree in between. Values
 * pass through before_value, which uses the stack of open levels and the after-key flag to decide
 * whether a comma and a line break are due. The caller must pair begin and end calls and call key
 * before a value inside an object, because levels_.back() relies on an open level.
 */
#include "model/json_writer.hpp"

#include <charconv>

#include "model/utf8.hpp"

namespace kb::codec {

// Copies stretches that need no escaping in one go and breaks them at a special character. For a"b
// the quote at index 1 flushes a, writes \" and sets run to 2, so the last append adds b.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string repaired;
    std::string_view source = text;
    if (!utf8::is_valid(text)) {
        repaired = utf8::lossy(text);
        // source now views repaired, which is declared outside this block so that it outlives the
        // loop.
        source = repaired;
    }
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const auto c = static_cast<unsigned char>(source[i]);
        // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 sequences whole.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(source.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(source.substr(run));
    out.push_back('"');
}

void JsonWriter::new_line() {
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
}

void JsonWriter::before_value() {
    // key() has already written the comma and line break for this member, so the value follows
    // directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.has_members) out_.push_back(',');
    level.has_members = true;
    if (style_ == Style::Pretty) new_line();
}

void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    levels_.push_back({});
}

void JsonWriter::key(std::string_view key) {
    Level& level = levels_.back();
    if (level.has_members) out_.push_back(',');
    level.has_members = true;
    if (style_ == Style::Pretty) new_line();
    append_escaped(out_, key);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::end_object() {
    const bool had_members = levels_.back().has_members;
    // Popping before new_line puts the closing brace at the indentation of the line that opened
    // the object.
    levels_.pop_back();
    if (style_ == Style::Pretty && had_members) new_line();
    out_.push_back('}');
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    levels_.push_back({});
}

void JsonWriter::end_array() {
    const bool had_members = levels_.back().has_members;
    levels_.pop_back();
    if (style_ == Style::Pretty && had_members) new_line();
    out_.push_back(']');
}

void JsonWriter::string(std::string_view text) {
    before_value();
    append_escaped(out_, text);
}

bool JsonWriter::path(std::string_view text) {
    // Tested before anything is appended; the first error is the one kept.
    if (!utf8::is_valid(text)) {
        if (error_.empty()) error_ = "path contains invalid UTF-8 characters";
        return false;
    }
    string(text);
    return true;
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, end);
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

}  // namespace kb::codec
