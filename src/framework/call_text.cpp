/*
 * Explains why the text of a call cannot be parsed when the cause is an unpaired surrogate escape
 * in an argument. A scan of the raw text first replaces such escapes; if there were none, there is
 * nothing to report. The repaired text then parses and yields the command, while a second parse of
 * the raw text, followed by KeyPath, stops at the first bad escape and so reveals the argument.
 */
#include "framework/call_text.hpp"

#include <cstddef>
#include <vector>

namespace kb::framework {
namespace {

constexpr std::string_view kUnpairedSurrogateDetail = "unpaired surrogate in a string escape";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
    // The length test comes first so that the indexing stays inside the text; it also lets callers
    // ask about a position past the end, as the search for a second half does.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_digit(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Follows the parse of the raw text and keeps the object keys that lead to where it stopped.
class KeyPath : public nlohmann::json_sax<nlohmann::json> {
public:
    struct Frame {
        bool object = false;
        bool awaiting_key = false;
        std::string key;
    };
    std::vector<Frame> frames;
    bool stopped_in_key = false;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        frames.push_back({true, true, {}});
        return true;
    }
    bool key(string_t& key) override {
        frames.back().key = key;
        frames.back().awaiting_key = false;
        return true;
    }
    bool end_object() override {
        frames.pop_back();
        return value();
    }
    bool start_array(std::size_t) override {
        frames.push_back({false, false, {}});
        return true;
    }
    bool end_array() override {
        frames.pop_back();
        return value();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // An object still waiting for a key means that the parse failed in or before a key, not in
        // a value.
        stopped_in_key = !frames.empty() && frames.back().object && frames.back().awaiting_key;
        return false;
    }

private:
    bool value() {
        // A finished value, nested containers included, returns the enclosing object to waiting
        // for its next key. The end handlers must therefore pop their own frame before calling
        // this.
        if (!frames.empty() && frames.back().object) frames.back().awaiting_key = true;
        return true;
    }
};

}  // namespace

std::string invalid_argument_sentence(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::optional<std::string> replace_unpaired_surrogate_escapes(std::string_view text) {
    std::string out;
    bool replaced = false;
    bool in_string = false;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        const int unit = escaped_unit(text, i);
        if (unit < 0) {
            // Skipping it keeps an escaped quote from ending the string and the second backslash
            // of a pair from starting an escape.
            ++i;  // the escaped character, whatever it is
            continue;
        }
        if (is_high(unit) && is_low(escaped_unit(text, i + 6))) {
            // Two escapes are 12 characters; the loop's own step adds the last one.
            i += 11;  // a whole pair
            continue;
        }
        if (is_high(unit) || is_low(unit)) {
            out.append(text.substr(copied, i - copied));
            out.append("\\ufffd");
            copied = i + 6;
            replaced = true;
        }
        i += 5;
    }
    if (!replaced) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

std::optional<UndecodableArgument> undecodable_argument(std::string_view call_text) {
    auto repaired = replace_unpaired_surrogate_escapes(call_text);
    if (!repaired) return std::nullopt;
    nlohmann::json call = nlohmann::json::parse(*repaired, nullptr, false);
    if (!call.is_object()) return std::nullopt;
    auto command = call.find("cmd");
    if (command == call.end() || !command->is_string()) return std::nullopt;
    // The raw text stops at its first unpaired surrogate: the keys open there name the argument.
    KeyPath path;
    nlohmann::json::sax_parse(call_text, &path, nlohmann::json::input_format_t::json, false);
    // The first frame must be inside "args" and the second must be the arguments object, whose
    // current key is the name reported even when the bad text lies deeper.
    if (path.stopped_in_key || path.frames.size() < 2 || path.frames[0].key != "args" || !path.frames[1].object)
        return std::nullopt;
    std::string sentence = invalid_argument_sentence(command->get<std::string>(), path.frames[1].key, kUnpairedSurrogateDetail);
    return UndecodableArgument{std::move(call), std::move(sentence)};
}

}  // namespace kb::framework
