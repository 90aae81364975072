/*
 * Checks a reviewed Plugins4Free source and talks to the site to learn where the package lies. The
 * check functions work on the given values alone and send nothing.
 * request_plugins4free_package_url then makes two requests through converse: it reads cookies and
 * a token from the page, sends them back with a JSON POST, and takes the package URL from the
 * answer. Nothing is kept between calls, so each conversation fetches a fresh token.
 */
#include "download/plugins4free.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "download/download_policy.hpp"
#include "download/staging_download.hpp"
#include "download/text.hpp"

namespace kb::download {

namespace {

constexpr const char* kIncompleteDetails = "The reviewed Plugins4Free download details are incomplete.";

// The site's pages and answers are small; a larger body is cut here rather than held whole.
constexpr std::size_t kMaxSiteBody = 16 * 1024 * 1024;

// Requires a dot before the domain and at least one character before that dot:
// "cdn.plugins4free.com" passes, while "myplugins4free.com" and ".plugins4free.com" fail.
bool is_site_or_subdomain(std::string_view host) {
    if (host == kPlugins4FreeDomain) return true;
    return host.size() > kPlugins4FreeDomain.size() + 1 && host.ends_with(kPlugins4FreeDomain) &&
           host[host.size() - kPlugins4FreeDomain.size() - 1] == '.';
}

bool is_site_or_www(std::string_view host) {
    return host == kPlugins4FreeDomain || (host.starts_with("www.") && host.substr(4) == kPlugins4FreeDomain);
}

bool is_sha256_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// One request of the conversation, its body read whole as text.
struct SiteAnswer {
    std::vector<Header> headers;
    std::string text;
};

// Sends the request; a status outside 2xx becomes `status_sentence` with "{}" for the status.
Result<SiteAnswer> converse(DownloadClient& client, const HttpRequest& request, std::string_view status_prefix) {
    SiteAnswer answer;
    std::string bytes;
    auto on_head = [&](const ResponseHead& head) -> Status {
        // Failing here stops the exchange before its body is read, and the sentence comes back
        // below under Phase::Handler.
        if (head.status < 200 || head.status > 299)
            return fail(std::string(status_prefix) + status_text(head.status) + ".");
        answer.headers = head.headers;
        return {};
    };
    auto on_body = [&](std::span<const char> piece) -> Status {
        // bytes never grows past the cap, so this subtraction cannot wrap. Once the cap is reached
        // room is 0, later pieces are dropped, and the exchange still succeeds with the shortened
        // text.
        std::size_t room = kMaxSiteBody - bytes.size();
        bytes.append(piece.data(), std::min(room, piece.size()));
        return {};
    };
    auto exchanged = client.exchange(request, on_head, on_body);
    if (!exchanged) {
        // The phase selects the wording, and the wording matters to callers: a SOURCE_CONNECTION
        // sentence from the Send phase is what lets run_plugins4free_download_core try its
        // fallback.
        switch (exchanged.error().phase) {
            case ExchangeError::Phase::Send: return fail(describe_send_error(exchanged.error().client));
            case ExchangeError::Phase::Body: return fail(describe_stream_error(exchanged.error().client));
            case ExchangeError::Phase::Handler: return fail(exchanged.error().sentence);
        }
    }
    // Converted once the body is whole, because a piece may end in the middle of a multi-byte
    // character.
    answer.text = lossy_utf8(bytes);
    return answer;
}

}  // namespace

std::optional<std::uint64_t> parse_plugin_id(std::string_view text) {
    // Only one sign is dropped: "+7" gives 7, while "+" alone and "++7" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 still
        // fits and gives 2^64 - 1; a digit 6 lowers the bound to 1844674407370955160, so the text
        // is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Status check_plugins4free_source(const Plugins4FreeDownloadSource& source) {
    if (source.type != "plugins4free") return fail("Unsupported reviewed download source.");
    if (!parse_plugin_id(source.pluginId)) return fail(kIncompleteDetails);
    // Trimming serves the emptiness test only; the name is later sent to the site as given.
    if (trim_whitespace(source.fileName).empty()) return fail(kIncompleteDetails);
    if (source.fileName.find_first_of("/\\") != std::string::npos) return fail("The reviewed download filename is invalid.");
    return {};
}

Result<url::Url> check_plugins4free_page_url(std::string_view page_url) {
    auto checked = check_download_url(page_url);
    if (!checked) return checked;
    // This view points into checked, so it must not outlive it or be used after checked is moved
    // from.
    std::string_view host = checked->has_host() ? std::string_view(checked->host) : std::string_view{};
    while (host.starts_with("www.")) host.remove_prefix(4);
    if (host != kPlugins4FreeDomain)
        return fail("Plugins4Free download actions must come from " + std::string(kPlugins4FreeDomain) + ".");
    return checked;
}

std::optional<ReviewedArtifactFallback> check_plugins4free_artifact_url(
    const url::Url& page_url, const std::optional<std::string>& artifact_url,
    const std::optional<std::string>& expected_sha256) {
    // Every unmet condition from here on yields no fallback instead of an error, so an unusable
    // artifact URL or digest does not stop the normal download. The digest is required because a
    // fallback carries it as its expected hash.
    if (!expected_sha256) return std::nullopt;
    std::string_view digest = trim_whitespace(*expected_sha256);
    if (!is_sha256_text(digest)) return std::nullopt;
    if (page_url.host_kind != url::HostKind::Domain || !is_site_or_www(page_url.host)) return std::nullopt;
    if (!page_url.username.empty() || !page_url.password.empty() || page_url.port) return std::nullopt;
    if (!artifact_url) return std::nullopt;
    auto artifact = check_download_url(*artifact_url);
    if (!artifact) return std::nullopt;
    if (artifact->host_kind != url::HostKind::Domain || !is_site_or_subdomain(artifact->host)) return std::nullopt;
    if (!artifact->username.empty() || !artifact->password.empty() || artifact->port || artifact->query ||
        artifact->fragment)
        return std::nullopt;
    // A single empty segment is the root path, which names no file.
    if (artifact->path.size() == 1 && artifact->path.front().empty()) return std::nullopt;
    return ReviewedArtifactFallback{std::move(*artifact), std::string(digest)};
}

std::string plugins4free_download_key(const Plugins4FreeDownloadSource& source,
                                      const std::optional<std::string>& expected_sha256,
                                      const std::optional<std::string>& artifact_url_text) {
    // Trimmed and lowercased, so that one digest written in two ways gives one key. A missing
    // digest leaves its field empty but keeps the separator, so the fields stay in their places.
    std::string expected = expected_sha256 ? ascii_lower(trim_whitespace(*expected_sha256)) : std::string();
    return "plugins4free|" + std::string(trim_whitespace(source.pageUrl)) + "|" +
           std::string(trim_whitespace(source.pluginId)) + "|" + std::string(trim_whitespace(source.fileName)) + "|" +
           expected + "|" + artifact_url_text.value_or("");
}

std::optional<std::string> collect_response_cookies(const std::vector<Header>& headers) {
    std::string joined;
    bool any = false;
    for (const auto& [name, value] : headers) {
        if (!ascii_iequals(name, "Set-Cookie")) continue;
        bool visible = true;
        for (char c : value) {
            auto b = static_cast<unsigned char>(c);
            // One byte outside printable ASCII and tab discards the whole cookie, since the value
            // is to be sent back in a request header.
            if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) visible = false;
        }
        if (!visible) continue;
        // Attributes after the first ";" are cut off: "a=1; Path=/" and "b=2; Secure" together
        // give "a=1; b=2". Without a ";" find returns npos and the whole value is kept.
        std::string_view pair = std::string_view(value).substr(0, value.find(';'));
        pair = trim_whitespace(pair);
        if (pair.empty()) continue;
        if (any) joined += "; ";
        joined += pair;
        any = true;
    }
    if (!any) return std::nullopt;
    return joined;
}

std::optional<std::string> find_csrf_token(std::string_view page_text) {
    constexpr std::string_view kName = "X-CSRF-TOKEN";
    auto at = page_text.find(kName);
    if (at == std::string_view::npos) return std::nullopt;
    // Searching for the colon also skips the quote that closes a quoted name: for "X-CSRF-TOKEN":
    // "abc" the rest begins with that quote, and the value starts after the colon.
    std::string_view rest = page_text.substr(at + kName.size());
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest = trim_start_whitespace(rest.substr(colon + 1));
    // Only the first occurrence of the name is tried; if no quoted value follows it, the search
    // ends without a token.
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
    char quote = rest.front();
    rest.remove_prefix(1);
    // The value ends at the same kind of quote that opened it, so the other kind may occur inside.
    auto close = rest.find(quote);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view token = trim_whitespace(rest.substr(0, close));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

Result<url::Url> request_plugins4free_package_url(DownloadClient& client, const url::Url& page_url,
                                                  const Plugins4FreeDownloadSource& source) {
    HttpRequest page_request;
    page_request.url = page_url;
    page_request.headers = {{"User-Agent", kUserAgent}};
    auto page = converse(client, page_request, "Plugins4Free returned HTTP ");
    if (!page) return fail(page.error());
    std::optional<std::string> cookies = collect_response_cookies(page->headers);
    std::optional<std::string> token = find_csrf_token(page->text);
    if (!token) return fail("Plugins4Free did not provide a download authorization token.");

    // Starts from a copy of the page URL, so the POST goes to the same scheme, host and port as
    // the page, without the page's query.
    url::Url download_url = page_url;
    url::set_path(download_url, "/download");
    download_url.query.reset();

    nlohmann::ordered_json body;
    body["filename"] = source.fileName;
    // The 0 is reached only when a caller has not run check_plugins4free_source, which refuses an
    // id that does not parse.
    body["plugin_id"] = parse_plugin_id(source.pluginId).value_or(0);

    HttpRequest post;
    post.method = "POST";
    post.url = download_url;
    post.headers = {{"User-Agent", kUserAgent},
                    {"Content-Type", "application/json"},
                    {"Accept", "application/json"},
                    {"X-CSRF-TOKEN", *token}};
    // Cookies are optional, whereas a missing token has already ended the conversation.
    if (cookies) post.headers.emplace_back("Cookie", *cookies);
    // With the replace handler, invalid UTF-8 in the file name becomes a replacement character;
    // the default handler would throw.
    post.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto answer = converse(client, post, "Plugins4Free download request returned HTTP ");
    if (!answer) return fail(answer.error());

    nlohmann::json document;
    try {
        // Parsing throws on malformed text, including text cut at the body cap, so the exception
        // is turned into a sentence here.
        document = nlohmann::json::parse(answer->text);
    } catch (const nlohmann::json::parse_error& error) {
        std::string text = error.what();
        // The library's own text opens with its exception id, which says nothing to a user.
        if (auto bracket = text.find("] "); text.starts_with("[json.exception") && bracket != std::string::npos)
            text = text.substr(bracket + 2);
        return fail("Plugins4Free returned an unexpected download response: " + text);
    }
    if (!document.is_object()) return fail("Plugins4Free did not return a package URL.");
    auto member = document.find("url");
    if (member == document.end() || !member->is_string()) return fail("Plugins4Free did not return a package URL.");
    // The site's answer is held to the general download policy, not to the site's domain, so the
    // package may lie on another host.
    return check_download_url(member->get<std::string>());
}

}  // namespace kb::download
