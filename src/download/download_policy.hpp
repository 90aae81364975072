#pragma once
// The gate every network package passes: the URL policy, the redirect rule, and the sentences
// that client failures become. The SOURCE_* prefixes are tested by the web user interface.
#include <string>
#include <string_view>
#include <vector>

#include "download/url.hpp"
#include "platform/result.hpp"

namespace kb::download {

inline constexpr std::string_view kSourceTimeout = "SOURCE_TIMEOUT: The download source did not respond in time.";
inline constexpr std::string_view kSourceConnection = "SOURCE_CONNECTION: Could not connect to the download source.";
inline constexpr std::string_view kSourceInterrupted =
    "SOURCE_INTERRUPTED: The download ended before the complete package arrived. Try again.";

// An HTTPS URL whose host is not the local machine, in its normalised form.
Result<url::Url> check_download_url(std::string_view text);

enum class RedirectDecision { Follow, Stop };

struct RedirectAttempt {
    const std::vector<std::string>& previous;  // URLs requested so far, the first request's first
    const url::Url& next;                      // the Location resolved against the current URL
};

// Follow or stop; fails with "too many redirects" at the fifth redirect.
Result<RedirectDecision> check_download_redirect(const RedirectAttempt& attempt);

// The phase of the exchange a client failure belongs to.
enum class ClientErrorClass { Builder, Request, Redirect, Body, Decode, Upgrade };

struct ClientError {
    ClientErrorClass kind = ClientErrorClass::Request;
    bool timeout = false;     // the deadline, or a time-out of the transport
    bool connecting = false;  // name resolution, TCP connect or TLS handshake
    std::string detail;       // the transport's own text, never shown
};

// For a failure while sending the request or waiting for the response head.
std::string describe_send_error(ClientError error);
// For a failure while reading a response body.
std::string describe_stream_error(ClientError error);

}  // namespace kb::download
