/*
 * Creates and removes items one name at a time, each relative to an open folder, so a name is
 * never parsed as part of a longer path. Failures are reported as gtest failures.
 */
#include "support/literal_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/folder_handle.hpp"

namespace kb::test {

namespace {

// Works depth first, since a folder must be empty before it can be removed. An item whose status
// cannot be read is skipped without a failure. A failed ASSERT leaves only this call, and the
// callers carry on.
void remove_below(const fs::Folder& parent, std::string_view name) {
    auto info = fs::status_at(parent, name);
    if (!info) return;
    if (info->is_directory()) {
        auto folder = fs::open_folder_at(parent, name);
        ASSERT_TRUE(folder) << io_error_text(folder.error());
        auto entries = fs::list_folder(*folder);
        ASSERT_TRUE(entries) << io_error_text(entries.error());
        for (const auto& entry : *entries) remove_below(*folder, entry.name);
        EXPECT_TRUE(fs::remove_folder_at(parent, name));
        return;
    }
    EXPECT_TRUE(fs::remove_file_at(parent, name));
}

}  // namespace

void write_literal_file(const fs::Path& folder, std::string_view relative, std::string_view bytes) {
    std::vector<std::string> names;
    // "Vendor./nul.dll" gives "Vendor." (0 to 7) and "nul.dll" (8 to 15), then start is 16 and the
    // loop ends. The <= makes an empty text yield one empty name, so names.back() below is valid.
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t end = std::min(relative.find('/', start), relative.size());
        names.emplace_back(relative.substr(start, end - start));
        start = end + 1;
    }
    auto current = fs::open_folder(folder);
    ASSERT_TRUE(current) << io_error_text(current.error());
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        // Folders already there are reused, so several files can be written below one folder.
        if (!fs::status_at(*current, names[i])) ASSERT_TRUE(fs::create_folder_at(*current, names[i]));
        auto next = fs::open_folder_at(*current, names[i]);
        ASSERT_TRUE(next) << io_error_text(next.error());
        current = std::move(next);
    }
    auto file = fs::create_new_at(*current, names.back());
    ASSERT_TRUE(file) << io_error_text(file.error());
    ASSERT_TRUE(file->write_all(bytes));
}

void remove_literal_tree(const fs::Path& folder, std::string_view name) {
    auto parent = fs::open_folder(folder);
    ASSERT_TRUE(parent) << io_error_text(parent.error());
    remove_below(*parent, name);
}

}  // namespace kb::test
