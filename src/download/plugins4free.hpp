#pragma once
// The Plugins4Free download site: the checks of a reviewed source and its page, the fallback to
// a reviewed artifact URL, the cache key, and the two-request conversation (the page, whose
// cookies and CSRF token authorise a JSON POST to "/download") that yields the package URL.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/download_client.hpp"
#include "download/url.hpp"
#include "model/plugins4free_source.hpp"
#include "platform/result.hpp"

namespace kb::download {

// The site's one domain; its "www." form and its sub-domains are derived from it.
inline constexpr std::string_view kPlugins4FreeDomain = "plugins4free.com";

struct ReviewedArtifactFallback {
    url::Url artifact_url;
    std::string expected_sha256;  // trimmed, 64 hexadecimal digits, letter case as given
};

Status check_plugins4free_source(const Plugins4FreeDownloadSource& source);

// The page URL, checked by the download policy and held to the site's domain.
Result<url::Url> check_plugins4free_page_url(std::string_view page_url);

// The reviewed artifact URL as a fallback source, when every condition for one holds.
std::optional<ReviewedArtifactFallback> check_plugins4free_artifact_url(
    const url::Url& page_url, const std::optional<std::string>& artifact_url,
    const std::optional<std::string>& expected_sha256);

std::string plugins4free_download_key(const Plugins4FreeDownloadSource& source,
                                      const std::optional<std::string>& expected_sha256,
                                      const std::optional<std::string>& artifact_url_text);

// The Cookie header value for the site's Set-Cookie headers, if any is usable.
std::optional<std::string> collect_response_cookies(const std::vector<Header>& headers);

// The value quoted after the first "X-CSRF-TOKEN" and its colon.
std::optional<std::string> find_csrf_token(std::string_view page_text);

// Asks the site for the package URL; the result has passed check_download_url.
Result<url::Url> request_plugins4free_package_url(DownloadClient& client, const url::Url& page_url,
                                                  const Plugins4FreeDownloadSource& source);

// pluginId as the site's number: an optional "+", then decimal digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_plugin_id(std::string_view text);

}  // namespace kb::download
