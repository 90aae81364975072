/*
 * Takes names as their exact bytes and answers from the text of the arguments alone, without
 * asking the disk.
 */
#include "platform/name_rules.hpp"

namespace kb::fs {

std::string name_key(std::string_view text) { return std::string(text); }

bool same_file(std::string_view a, std::string_view b) { return same_path_text(a, b); }

bool same_native_file(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native(); }

bool is_absolute_with_name(const std::filesystem::path& path) {
    if (!path.is_absolute()) return false;
    std::filesystem::path last;
    // The last element that is not empty decides: /a/b/ yields /, a, b and an empty one, so it
    // ends in b.
    for (const auto& element : path)
        if (!element.empty()) last = element;
    return last != path.root_directory() && last != "..";
}

std::filesystem::path plain_form(const std::filesystem::path& path) { return path; }

bool is_misread_name(std::string_view) { return false; }

std::string name_as_kept(std::string_view name) { return std::string(name); }

}  // namespace kb::fs
