#pragma once
// URLs parsed as the WHATWG URL Standard does for the cases downloads meet: special schemes
// (http, https, ws, wss, ftp, file) with their hosts, IPv4 and IPv6 addresses, ports and
// percent-encoded paths, queries and fragments; other schemes keep an opaque host or path.
// A failure is the parser's own short error text ("empty host", "invalid port number", ...).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
    std::string scheme;    // lower case, without the colon
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    HostKind host_kind = HostKind::None;
    std::string host;      // serialised: lower-case domain, dotted IPv4, IPv6 in brackets
    std::optional<std::uint16_t> port;  // absent when none or the scheme's default
    bool opaque_path = false;           // "mailto:x": the path is one text, not segments
    std::vector<std::string> path;      // percent-encoded segments; for an opaque path one element
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool has_host() const { return host_kind != HostKind::None; }
    // The host without the brackets of an IPv6 address; empty when there is none.
    std::string host_text() const;
    // The normalised serialisation.
    std::string href() const;
    bool is_special() const;
};

// Parses `input` as an absolute URL, or as a reference resolved against `base`.
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Changes the scheme as the standard's scheme setter does; false when the change is refused.
bool set_scheme(Url& url, std::string_view scheme);
// Replaces the path of a URL with segments, by the path setter's rules.
void set_path(Url& url, std::string_view path);

}  // namespace kb::url
