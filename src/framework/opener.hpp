#pragma once
// The opener: URLs go to the system's default handler, and a file is shown in its folder.
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kb::framework {

// Whether `url` matches one of the patterns, where `*` stands for any run of characters.
bool url_in_scope(std::string_view url, std::span<const std::string> patterns);

// Hands `url` to the default handler (xdg-open; ShellExecuteExW on Windows) without waiting for it.
Status open_with_default_handler(const std::string& url);

// Shows the file in the file manager, selected where the file manager can do that.
Status reveal_in_folder(const std::string& path);

// The page's link handler: links that leave the window open with the default handler.
extern const char* const kOpenerLinkScript;

}  // namespace kb::framework
