#pragma once
// The HTTPS client of package downloads (libcurl over OpenSSL). Redirects are followed by our
// own loop under the download redirect rule; one deadline covers the whole exchange, redirects
// and body included; certificates are checked against the built-in root set only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/download_options.hpp"
#include "download/download_policy.hpp"
#include "download/url.hpp"
#include "platform/result.hpp"

namespace kb::download {

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
    std::string method = "GET";
    url::Url url;
    std::vector<Header> headers;
    std::string body;
};

struct ResponseHead {
    int status = 0;
    url::Url url;  // the URL that answered, after any redirect followed
    std::vector<Header> headers;
    std::optional<std::uint64_t> content_length;

    // The first header of this name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Why an exchange ended without completing: the transport failed in a phase, or a handler of
// the caller stopped it with its own sentence.
struct ExchangeError {
    enum class Phase { Send, Body, Handler };
    Phase phase = Phase::Send;
    ClientError client;
    std::string sentence;  // for Phase::Handler
};

// Called once with the final response head, before any body byte.
using HeadHandler = std::function<Status(const ResponseHead&)>;
// Called with each piece of the body, in order.
using BodyHandler = std::function<Status(std::span<const char>)>;

enum class RedirectMode { Policy, None };

class DownloadClient {
public:
    DownloadClient(DownloadClient&& other) noexcept;
    DownloadClient& operator=(DownloadClient&& other) noexcept;
    DownloadClient(const DownloadClient&) = delete;
    DownloadClient& operator=(const DownloadClient&) = delete;
    ~DownloadClient();

    const DownloadOptions& options() const { return options_; }

    // Sends the request, follows redirects as the client's mode says, hands the final head and
    // the body to the handlers. The deadline runs from the first connect to the last body byte.
    std::expected<void, ExchangeError> exchange(const HttpRequest& request, const HeadHandler& on_head,
                                                const BodyHandler& on_body);

private:
    friend Result<DownloadClient> make_download_client(const DownloadOptions&, RedirectMode);
    DownloadClient(void* handle, DownloadOptions options, RedirectMode mode);

    void* handle_ = nullptr;  // CURL*
    DownloadOptions options_;
    RedirectMode mode_ = RedirectMode::Policy;
};

Result<DownloadClient> make_download_client(const DownloadOptions& options, RedirectMode mode);

// The download client: redirects under `check_download_redirect`.
// Fails with "Could not create download client: {}".
Result<DownloadClient> build_download_client(const DownloadOptions& options = {});

// The HTTP status with its standard reason phrase ("404 Not Found"), or "<unknown status code>".
std::string status_text(int status);

}  // namespace kb::download
