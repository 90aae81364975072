/*
 * Performs HTTP requests over a libcurl easy handle and hands the response to the caller's head
 * and body handlers. An exchange loops over one or more requests: for each, a fresh Transfer
 * collects header lines until the blank line, where the head is either turned into a redirect or
 * passed on, after which body pieces stream to the body handler. Redirects are followed by this
 * loop, not by libcurl, so that the redirect rule sees every hop. Callbacks stop a transfer by
 * leaving a reason in the Transfer, and the loop reads those reasons before libcurl's own result.
 * All hops share one deadline.
 */
#include "download/download_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "download/root_certificates.hpp"

namespace kb::download {

namespace {

using Clock = std::chrono::steady_clock;

// Folds only A to Z, independent of the locale, which suits header names.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lx = (x >= 'A' && x <= 'Z') ? x - 'A' + 'a' : x;
               auto ly = (y >= 'A' && y <= 'Z') ? y - 'A' + 'a' : y;
               return lx == ly;
           });
}

// Line ends are removed only at the back, where a header line from libcurl carries its "\r\n".
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Accepts digits only: an empty text, a sign, a blank or a list such as "5, 5" gives no length
// rather than a wrong one.
std::optional<std::uint64_t> parse_length(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checked before multiplying, so the next step cannot wrap. The largest value let through
        // is 1844674407370955160, and with a digit 9 it becomes 18446744073709551609, which still
        // fits in 64 bits.
        if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Other 3xx answers, such as 304, are not followed and reach the head handler as final responses.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// All three parts must agree, so a move from http to https on the same host already counts as
// another origin.
bool same_origin(const url::Url& a, const url::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// State of one request of an exchange, shared with libcurl's callbacks.
struct Transfer {
    // The pointers are borrowed from the running exchange and its arguments, and must outlive
    // curl_easy_perform. A new Transfer is made for each hop, so no header or flag carries over.
    const DownloadClient* client = nullptr;
    RedirectMode mode = RedirectMode::Policy;
    const url::Url* current = nullptr;
    const std::vector<std::string>* visited = nullptr;
    const HeadHandler* on_head = nullptr;
    const BodyHandler* on_body = nullptr;

    // Zero means that a status line is expected next.
    int status = 0;
    std::vector<Header> headers;
    // Set once the final head goes to the handler. It separates the head from trailers and body,
    // and later decides whether a failure belongs to sending or to the body.
    bool head_delivered = false;
    std::optional<url::Url> redirect_to;
    bool redirect_refused = false;  // the redirect rule failed ("too many redirects")
    // The error text of a head or body handler that refused to go on.
    std::optional<std::string> handler_sentence;

    // Returns false to stop the transfer.
    bool end_of_head() {
        // Setting the status back to zero makes on_header_line read the next status line as the
        // start of a new head.
        if (status >= 100 && status < 200) {  // an informational answer: the real one follows
            status = 0;
            headers.clear();
            return true;
        }
        ResponseHead head;
        head.status = status;
        head.url = *current;
        head.headers = headers;
        // With a Transfer-Encoding the body is framed by that encoding, so Content-Length says
        // nothing reliable and the length stays unset.
        if (!head.header("Transfer-Encoding"))
            if (auto length = head.header("Content-Length")) head.content_length = parse_length(trim_blanks(*length));
        // In any other mode a redirect answer is delivered like every other response.
        if (mode == RedirectMode::Policy && is_redirect(status)) {
            if (auto location = head.header("Location")) {
                // A Location that does not resolve is no redirect: the response stays final.
                if (auto next = url::parse(*location, current)) {
                    // The rule has three outcomes: an error refuses the whole exchange, Follow
                    // stops this transfer so that the loop can send the next request, and any
                    // other decision falls through and delivers this response as the final one.
                    auto decision = check_download_redirect(RedirectAttempt{*visited, *next});
                    if (!decision) {
                        redirect_refused = true;
                        return false;
                    }
                    if (*decision == RedirectDecision::Follow) {
                        redirect_to = std::move(*next);
                        return false;
                    }
                }
            }
        }
        // Set before the handler runs, so even a refused head counts as delivered.
        head_delivered = true;
        if (auto accepted = (*on_head)(head); !accepted) {
            handler_sentence = accepted.error();
            return false;
        }
        return true;
    }
};

// libcurl passes one complete header line at a time. Returning the full length continues, and
// returning anything else makes it abort the transfer, which is how end_of_head and a malformed
// status line stop the request.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (transfer->head_delivered) return length;  // trailers of a chunked body
    if (transfer->status == 0) {
        // Status line: "HTTP/1.1 200 OK".
        if (!line.starts_with("HTTP/")) return length;
        auto space = line.find(' ');
        // Three characters must follow the blank. In "HTTP/1.1 200 OK" the blank is at index 8 and
        // the digits at 9 to 11, so at least 12 characters are needed.
        if (space == std::string_view::npos || space + 4 > line.size()) return 0;
        int code = 0;
        for (size_t i = space + 1; i < space + 4; ++i) {
            if (line[i] < '0' || line[i] > '9') return 0;
            code = code * 10 + (line[i] - '0');
        }
        transfer->status = code;
        return length;
    }
    // The blank line closes the head, and everything gathered so far is judged here.
    if (trim_blanks(line).empty()) return transfer->end_of_head() ? length : 0;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    transfer->headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                   std::string(trim_blanks(line.substr(colon + 1))));
    return length;
}

// Called once for each piece of body as it arrives, so the body is never gathered here. The span
// points into libcurl's buffer and is valid only during the call.
size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // A body without a delivered head has no handler state to go to, so the transfer is stopped.
    if (!transfer->head_delivered) return 0;
    if (auto written = (*transfer->on_body)(std::span<const char>(data, length)); !written) {
        transfer->handler_sentence = written.error();
        return 0;
    }
    return length;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Returns null both for an empty input and when memory runs out, so the caller has to compare with
// the input to tell them apart. libcurl copies each string, and the items need not outlive the
// call.
Slist make_slist(const std::vector<std::string>& items) {
    curl_slist* list = nullptr;
    for (const auto& item : items) {
        curl_slist* grown = curl_slist_append(list, item.c_str());
        // A failed append leaves the old list untouched and still owned here, so it is freed
        // before giving up.
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    return Slist(list);
}

// Failure classes by where libcurl stopped.
bool is_timeout(CURLcode rc) { return rc == CURLE_OPERATION_TIMEDOUT; }

// Covers name lookup, the TCP connection and TLS set-up, including a rejected certificate: in
// these cases the request was not sent.
bool is_connect_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Gives the first match when a header is repeated. The view points into the stored headers and
// must not outlive them.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

// Takes ownership of the handle, which the destructor releases.
DownloadClient::DownloadClient(void* handle, DownloadOptions options, RedirectMode mode)
    : handle_(handle), options_(std::move(options)), mode_(mode) {}

// The source is left with a null handle, so its destructor frees nothing. A moved-from client must
// not be used for an exchange.
DownloadClient::DownloadClient(DownloadClient&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), options_(std::move(other.options_)), mode_(other.mode_) {}

DownloadClient& DownloadClient::operator=(DownloadClient&& other) noexcept {
    if (this != &other) {
        // The old handle is released before it is replaced, or it would leak; the self-assignment
        // check keeps it from being released and then reused.
        if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
        options_ = std::move(other.options_);
        mode_ = other.mode_;
    }
    return *this;
}

DownloadClient::~DownloadClient() {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<DownloadClient> make_download_client(const DownloadOptions& options, RedirectMode mode) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return fail("Could not create download client: the HTTP library could not be initialised");
    // The blob option is checked once here so that a library without it fails at construction.
    std::string_view roots = options.root_certificates_pem ? std::string_view(*options.root_certificates_pem)
                                                           : builtin_root_certificates();
    // libcurl copies the blob here, because the roots may belong to the caller's options, which
    // need not outlive this function. The const_cast is needed only because curl_blob has a
    // non-const pointer.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    if (CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob); rc != CURLE_OK) {
        // No DownloadClient owns the handle yet, so it is freed by hand on this path.
        curl_easy_cleanup(handle);
        return fail(std::string("Could not create download client: ") + curl_easy_strerror(rc));
    }
    return DownloadClient(handle, options, mode);
}

Result<DownloadClient> build_download_client(const DownloadOptions& options) {
    return make_download_client(options, RedirectMode::Policy);
}

// Returns once the final response has been delivered in full, or with an error whose phase tells
// how far it got: Send before a head was delivered, Body after it, Handler when a handler refused.
// By then the handlers may already have received a head and some body. The handle is reconfigured
// on each use, so two exchanges must not run on one client at once.
std::expected<void, ExchangeError> DownloadClient::exchange(const HttpRequest& request, const HeadHandler& on_head,
                                                            const BodyHandler& on_body) {
    auto* curl = static_cast<CURL*>(handle_);
    // One deadline for the whole chain: with a timeout of 30 s and a first hop of 10 s, the second
    // hop gets the remaining 20 s.
    const auto deadline = Clock::now() + options_.request_timeout;
    // A copy, because redirects rewrite the URL, method, headers and body while the caller's
    // request stays as it was.
    HttpRequest current = request;
    std::vector<std::string> visited{current.url.href()};
    std::string_view roots = options_.root_certificates_pem ? std::string_view(*options_.root_certificates_pem)
                                                            : builtin_root_certificates();

    auto send_failure = [](ClientErrorClass kind, bool timeout, bool connecting, std::string detail) {
        return std::unexpected(ExchangeError{ExchangeError::Phase::Send, ClientError{kind, timeout, connecting, std::move(detail)}, {}});
    };

    for (;;) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast cuts off fractions, so less than one millisecond counts as passed. Zero must
        // not reach CURLOPT_TIMEOUT_MS, where it would mean no time limit at all.
        if (remaining.count() <= 0) return send_failure(ClientErrorClass::Request, true, false, "deadline passed");

        Transfer transfer;
        transfer.client = this;
        transfer.mode = mode_;
        transfer.current = &current.url;
        transfer.visited = &visited;
        transfer.on_head = &on_head;
        transfer.on_body = &on_body;

        std::vector<std::string> header_lines;
        for (const auto& [name, value] : current.headers) header_lines.push_back(name + ": " + value);
        Slist headers = make_slist(header_lines);
        Slist connect_to = make_slist(options_.connect_to);
        // A null list is an error only if there was something to put in it. Otherwise headers
        // would be dropped silently, or the request would go to a different host than connect_to
        // names.
        if ((!header_lines.empty() && !headers) || (!options_.connect_to.empty() && !connect_to))
            return send_failure(ClientErrorClass::Builder, false, false, "out of memory");

        const std::string href = current.url.href();
        // Not copied this time: roots refers to the client's options or the built-in text, and
        // both stay in place until the transfer ends.
        curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
        // Connecting may not take longer than the exchange has left: a limit of 10 s with 4 s
        // remaining becomes 4000 ms.
        long connect_ms = static_cast<long>(std::min(options_.connect_timeout, remaining).count());
        // Clears every option of the previous request, such as a POST body or its header list, but
        // keeps open connections, so that a later request can reuse them.
        curl_easy_reset(curl);
        CURLcode set = CURLE_OK;
        // Remembers the first failure and skips the options after it, so a single check after the
        // last option is enough.
        auto opt = [&](CURLoption option, auto value) {
            if (set == CURLE_OK) set = curl_easy_setopt(curl, option, value);
        };
        opt(CURLOPT_URL, href.c_str());
        opt(CURLOPT_PROTOCOLS_STR, "http,https");
        opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // Redirects are left to end_of_head; if libcurl followed them itself, neither the redirect
        // rule nor the header clean-up below would run.
        opt(CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its timeouts, which would disturb a program with
        // several threads.
        opt(CURLOPT_NOSIGNAL, 1L);
        opt(CURLOPT_PROXY, "");  // never a proxy from the environment
        // Clears the default certificate file and folder, so that they do not add roots to those
        // in the blob.
        opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        opt(CURLOPT_CAINFO_BLOB, &blob);
        opt(CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate matches the host name.
        opt(CURLOPT_SSL_VERIFYHOST, 2L);
        opt(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
        opt(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        // Asks for pieces of up to 512 KiB, so that a large download needs fewer calls of the body
        // handler.
        opt(CURLOPT_BUFFERSIZE, 512L * 1024L);
        opt(CURLOPT_HEADERFUNCTION, &on_header_line);
        opt(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
        opt(CURLOPT_WRITEFUNCTION, &on_body_piece);
        opt(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
        if (headers) opt(CURLOPT_HTTPHEADER, headers.get());
        if (connect_to) opt(CURLOPT_CONNECT_TO, connect_to.get());
        // GET is the default after the reset and needs no option.
        if (current.method == "POST") {
            opt(CURLOPT_POST, 1L);
            opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(current.body.size()));
            // libcurl does not copy this data, so the body must stay unchanged until the transfer
            // is over. The explicit size lets it contain zero bytes.
            opt(CURLOPT_POSTFIELDS, current.body.data());
        } else if (current.method != "GET") {
            // Changes only the method word; a body is sent for POST alone.
            opt(CURLOPT_CUSTOMREQUEST, current.method.c_str());
        }
        if (set != CURLE_OK) return send_failure(ClientErrorClass::Builder, false, false, curl_easy_strerror(set));

        CURLcode rc = curl_easy_perform(curl);

        // The Transfer is consulted before rc, because a transfer stopped by a callback also ends
        // with a libcurl error. Looking at rc first would report a followed redirect as a failed
        // request.
        if (transfer.redirect_to) {
            url::Url next = std::move(*transfer.redirect_to);
            // 303, and 301/302 after a POST, turn the request into a body-less GET.
            if (transfer.status == 303 || ((transfer.status == 301 || transfer.status == 302) && current.method == "POST")) {
                // A POST answered with 302 goes on as a GET, while 307 and 308 keep the method and
                // body. The headers that described the body go with it.
                current.method = "GET";
                current.body.clear();
                std::erase_if(current.headers, [](const Header& h) {
                    return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length");
                });
            }
            // Credentials of one site are not handed to another.
            if (!same_origin(current.url, next))
                std::erase_if(current.headers, [](const Header& h) {
                    return iequals(h.first, "Cookie") || iequals(h.first, "Authorization");
                });
            // Replaced only after the origin check above, which needs the old URL. Adding it to
            // visited lets the rule see the whole chain: after A led to B, a redirect to C is
            // checked against A and B.
            current.url = std::move(next);
            visited.push_back(current.url.href());
            continue;
        }
        if (transfer.redirect_refused) return send_failure(ClientErrorClass::Redirect, false, false, "too many redirects");
        if (transfer.handler_sentence) {
            ExchangeError stopped;
            stopped.phase = ExchangeError::Phase::Handler;
            stopped.sentence = std::move(*transfer.handler_sentence);
            return std::unexpected(std::move(stopped));
        }
        // Success still needs a delivered head, as the handlers would otherwise have seen nothing
        // of a response that counts as complete.
        if (rc == CURLE_OK) {
            if (!transfer.head_delivered) return send_failure(ClientErrorClass::Request, false, false, "no response head");
            return {};
        }

        // A failure counts as connecting when libcurl says so, or when a new connection of this
        // request broke before its TLS handshake (or TCP connect, for http) was complete.
        curl_off_t connected_at = 0;
        long new_connections = 0;
        bool tls = current.url.scheme == "https";
        // These times stay zero until the step is complete, so zero on a new connection means that
        // it never became usable. On a reused connection new_connections is zero and the failure
        // is not blamed on connecting.
        curl_easy_getinfo(curl, tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected_at);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections);
        bool connecting = !transfer.head_delivered &&
                          (is_connect_failure(rc) || (new_connections > 0 && connected_at == 0));
        std::string detail = curl_easy_strerror(rc);
        // The caller already has the head and perhaps part of the body, so the failure belongs to
        // the body and is never marked as connecting.
        if (transfer.head_delivered) {
            ClientErrorClass kind = rc == CURLE_BAD_CONTENT_ENCODING ? ClientErrorClass::Decode : ClientErrorClass::Body;
            return std::unexpected(ExchangeError{ExchangeError::Phase::Body, ClientError{kind, is_timeout(rc), false, detail}, {}});
        }
        ClientErrorClass kind = rc == CURLE_URL_MALFORMAT ? ClientErrorClass::Builder : ClientErrorClass::Request;
        return send_failure(kind, is_timeout(rc), connecting, detail);
    }
}

// Builds a text such as "404 Not Found". A code outside the table keeps its number, as in "599
// <unknown status code>".
std::string status_text(int status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

}  // namespace kb::download
