/*
 * Judges URLs and redirects before a package is fetched, and turns client failures into sentences.
 * check_download_redirect puts the next target through check_download_url, so a hop is held to the
 * same rule as the first URL. The SOURCE_ prefixes chosen here steer the callers: an interrupted
 * sentence earns a repeat, a connection sentence can open the Plugins4Free fallback.
 */
#include "download/download_policy.hpp"

namespace kb::download {

Result<url::Url> check_download_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return fail("Invalid download URL: " + parsed.error());
    if (parsed->scheme != "https") return fail("Only HTTPS download URLs are allowed.");
    if (!parsed->has_host()) return fail("Download URL must include a host.");
    std::string host = parsed->host_text();
    if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1")
        return fail("Local download hosts are not allowed.");
    return parsed;
}

Result<RedirectDecision> check_download_redirect(const RedirectAttempt& attempt) {
    // The first request counts, so four redirects are followed and the fifth fails.
    if (attempt.previous.size() >= 5) return fail("too many redirects");
    // A refused target gives Stop, not a failure; only the count above makes this function fail.
    if (!check_download_url(attempt.next.href())) return RedirectDecision::Stop;
    return RedirectDecision::Follow;
}

namespace {

const char* class_text(ClientErrorClass kind) {
    switch (kind) {
        case ClientErrorClass::Builder: return "builder error";
        case ClientErrorClass::Request: return "error sending request";
        case ClientErrorClass::Redirect: return "error following redirect";
        case ClientErrorClass::Body: return "request or response body error";
        case ClientErrorClass::Decode: return "error decoding response body";
        case ClientErrorClass::Upgrade: return "error upgrading connection";
    }
    return "error sending request";
}

}  // namespace

std::string describe_send_error(ClientError error) {
    // The time-out is tested first, so a connect that timed out reads SOURCE_TIMEOUT and does not
    // count as a connection failure for the Plugins4Free fallback.
    if (error.timeout) return std::string(kSourceTimeout);
    if (error.connecting) return std::string(kSourceConnection);
    return std::string("Download failed: ") + class_text(error.kind);
}

std::string describe_stream_error(ClientError error) {
    // Any time-out here reads as interrupted, which is_interrupted_download matches; the remaining
    // kinds share the send sentences.
    if (error.kind == ClientErrorClass::Body || error.kind == ClientErrorClass::Decode || error.timeout)
        return std::string(kSourceInterrupted);
    return describe_send_error(std::move(error));
}

}  // namespace kb::download
