#pragma once
// The JSON writer: compact (no white space) or pretty (two-space indentation, ": " after keys,
// empty containers as [] and {}, no line feed after the value).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kb::codec {

enum class Style { Compact, Pretty };

class JsonWriter {
public:
    explicit JsonWriter(Style style) : style_(style) {}

    void begin_object();
    void key(std::string_view key);
    void end_object();
    void begin_array();
    void end_array();

    // Text that is not valid UTF-8 is written with U+FFFD in place of each invalid sequence.
    void string(std::string_view text);
    // A path that is not valid UTF-8 cannot be written: fails the whole write.
    bool path(std::string_view text);
    void unsigned_integer(std::uint64_t value);
    void boolean(bool value);
    void null();

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void new_line();

    struct Level {
        bool has_members = false;
    };
    Style style_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    std::string error_;
};

// A JSON string literal with the writer's escaping.
void append_escaped(std::string& out, std::string_view text);

}  // namespace kb::codec
