#pragma once
// The deep-link plug-in's state: the current link, notifications of new links, and the
// per-user registration of the configured URL schemes for this executable.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kb::framework {

class DeepLink {
public:
    using Listener = std::function<void(const std::vector<std::string>& urls)>;

    // `executable` is the program the registration points Windows at.
    DeepLink(std::vector<std::string> schemes, std::filesystem::path executable);

    // A first start: a link given as the first argument becomes the current link, without a
    // notification (the page asks for the current link when it loads).
    void take_start_arguments(std::span<const std::string> arguments);

    // A command line whose first item stands for the program: when the second item is a link
    // of a configured scheme it becomes the current link and the listeners are told.
    void handle_cli_arguments(std::span<const std::string> arguments);

    std::optional<std::vector<std::string>> current() const;
    void on_open_url(Listener listener);

    // Whether the scheme's open command for the current user starts this executable.
    Result<bool> is_registered(std::string_view scheme) const;
    // Registers every configured scheme for the current user; the first failure stops it.
    Status register_all() const;

    // The link text when `text` parses as a URL of a configured scheme.
    std::optional<std::string> parse_link(std::string_view text) const;

private:
    std::vector<std::string> schemes_;
    std::filesystem::path executable_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
    std::vector<Listener> listeners_;
};

}  // namespace kb::framework
