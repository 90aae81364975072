#include "scanner/entry_names.hpp"

#include "platform/fs.hpp"

namespace kb::scanner {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::size_t> extension_dot(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

}  // namespace

std::optional<std::string_view> name_extension(std::string_view name) {
    auto dot = extension_dot(name);
    if (!dot) return std::nullopt;
    return name.substr(*dot + 1);
}

std::string_view name_stem(std::string_view name) {
    auto dot = extension_dot(name);
    if (!dot) return name;
    return name.substr(0, *dot);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string lossy_utf8(std::string_view bytes) { return fs::path_text(fs::Path(std::string(bytes))); }

}  // namespace kb::scanner
