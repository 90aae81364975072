/*
 * Recognises links of the configured URL schemes, remembers the latest one and tells listeners
 * about it, and writes and checks the registry entries that make Windows start this program for
 * such links. Both ways in, the start arguments and a later command line, pass the second argument
 * through parse_link and ignore it when that gives nothing. The current link and the listener list
 * are shared between threads under one mutex, while the schemes and the executable path are only
 * read after construction.
 */
#include "framework/deep_link.hpp"

#include <string>

#include "platform/fs.hpp"
#include "platform/registry.hpp"

namespace kb::framework {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string classes_key(std::string_view scheme) { return "Software\\Classes\\" + std::string(scheme); }

// The command Windows runs for a link: the program in quotes, then the link in quotes.
std::string open_command(const std::string& executable) { return "\"" + executable + "\" \"%1\""; }

// Characters a URL never carries raw are percent-encoded, as a URL parser serialises them.
bool needs_encoding(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`';
}

}  // namespace

DeepLink::DeepLink(std::vector<std::string> schemes, std::filesystem::path executable)
    : schemes_(std::move(schemes)), executable_(std::move(executable)) {}

// Normalises while checking: with the scheme "kb" configured, " KB:open me" becomes
// "kb:open%20me". Only the scheme is lowered in case; the rest keeps its spelling.
std::optional<std::string> DeepLink::parse_link(std::string_view text) const {
    // Leading and trailing controls and blanks are not part of a URL; tabs and line ends inside are dropped.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string cleaned;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);

    auto colon = cleaned.find(':');
    if (colon == std::string::npos || colon == 0 || !ascii_alpha(cleaned[0])) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = cleaned[i];
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(ascii_lower(c));
    }
    bool configured = false;
    // Compared with the lower-cased scheme, so the configured names have to be in lower case to
    // match.
    for (const auto& s : schemes_) configured = configured || s == scheme;
    if (!configured) return std::nullopt;

    std::string link = scheme;
    for (std::size_t i = colon; i < cleaned.size(); ++i) {
        auto c = static_cast<unsigned char>(cleaned[i]);
        // Works byte by byte, so a UTF-8 "é" becomes %C3%A9. A percent sign is left alone, which
        // keeps existing escapes from being encoded twice.
        if (needs_encoding(c)) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            link += {'%', kHex[c >> 4], kHex[c & 15]};
        } else {
            link.push_back(static_cast<char>(c));
        }
    }
    return link;
}

void DeepLink::take_start_arguments(std::span<const std::string> arguments) {
    if (arguments.size() < 2) return;
    if (auto link = parse_link(arguments[1])) {
        std::lock_guard lock(mutex_);
        current_ = std::vector<std::string>{*link};
    }
}

void DeepLink::handle_cli_arguments(std::span<const std::string> arguments) {
    if (arguments.size() < 2) return;
    auto link = parse_link(arguments[1]);
    if (!link) return;
    std::vector<std::string> urls{*link};
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        current_ = urls;
        // The listeners are called on a copy after the lock is released. The mutex is not
        // recursive, so a listener that calls current() or on_open_url() under the lock would
        // block itself; one added during the calls hears only of later links.
        listeners = listeners_;
    }
    for (const auto& listener : listeners) listener(urls);
}

std::optional<std::vector<std::string>> DeepLink::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLink::on_open_url(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

Result<bool> DeepLink::is_registered(std::string_view scheme) const {
    auto value = registry::get_value(classes_key(scheme) + "\\shell\\open\\command", "");
    if (!value) return fail(io_error_text(value.error()));
    const std::string expected = open_command(fs::path_text(executable_));
    // A missing value, another type or a different program path all give false; only a failed read
    // is an error. The text must equal what register_all writes, so both build it with
    // open_command.
    return value->has_value() && (*value)->type == registry::ValueType::String && (*value)->string == expected;
}

Status DeepLink::register_all() const {
    const std::string exe = fs::path_text(executable_);
    for (const auto& scheme : schemes_) {
        const std::string key = classes_key(scheme);
        // The open command goes last: it is what marks the scheme as registered.
        const struct {
            std::string key, name, value;
        } values[] = {
            {key, "", "URL:" + scheme + " protocol"},
            {key, "URL Protocol", ""},
            {key + "\\DefaultIcon", "", exe + ",0"},
            {key + "\\shell\\open\\command", "", open_command(exe)},
        };
        // Values written before a failure stay in place, including those of earlier schemes.
        for (const auto& v : values)
            if (auto written = registry::set_string(v.key, v.name, v.value); !written)
                return fail(io_error_text(written.error()));
    }
    return {};
}

}  // namespace kb::framework
