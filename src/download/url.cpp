/*
 * Breaks URL text into its parts, normalizes them and joins them again. parse() cleans the input,
 * finds the scheme and picks a route: file, authority, relative to a base, plain path or opaque
 * path. The host goes through parse_host, and hierarchical paths go through parse_path_into, which
 * set_path uses too. Encoding, dot segments and default ports are settled while parsing, so href()
 * only has to join the stored parts. Helpers ask is_special() about the URL being built, so its
 * scheme has to be set first.
 */
#include "download/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace kb::url {

namespace {

using Failure = std::unexpected<std::string>;

Failure failure(const char* text) { return std::unexpected<std::string>(text); }

constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidDomainCharacter = "invalid domain character";
constexpr const char* kInvalidIdn = "invalid international domain name";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kRelativeWithoutBase = "relative URL without a base";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts; for others the result has no meaning.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// For these schemes a backslash separates like a slash, and the host is read as a domain or an IP
// address.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Invalid UTF-8 becomes U+FFFD, as a text of the standard cannot hold it.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        // A sequence counts when it is whole, in its shortest form and names a valid code point.
        // Otherwise one byte is replaced and reading resumes at the next, so E2 82 at the end of
        // the text gives two U+FFFD.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// ---- Percent-encoding -------------------------------------------------------------------

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Control characters, DEL and bytes above 0x7F are encoded in each set; the sets differ in
// printable ASCII. "%" is in none of them, so escapes already present in the input are not encoded
// twice.
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::Path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}';
        case EncodeSet::Userinfo:
            // Adds the characters that separate user, password, host and port, so that a "@"
            // inside a user name is not taken for structure when the text is parsed again.
            return needs_encoding(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : s) {
        // Made unsigned first: a char above 0x7F may be negative, which would spoil the index into
        // the digits. The two bytes of "é" become "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
}

std::string encoded(std::string_view s, EncodeSet set) {
    std::string out;
    append_encoded(out, s, set);
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A "%" without two hexadecimal digits after it stays as text: "%41" becomes "A", while
        // "%4" and "%zz" are kept.
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---- Hosts ------------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    // `piece` is the next of the eight slots to fill. `compress` is the slot index just after a
    // "::", or -1 while there was none, which is how a second "::" is noticed and refused.
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    if (p < n && in[p] == ':') {
        if (p + 1 >= n || in[p + 1] != ':') return failure(kInvalidIpv6);
        p += 2;
        compress = ++piece;
    }
    while (p < n) {
        if (piece == 8) return failure(kInvalidIpv6);
        if (in[p] == ':') {
            if (compress != -1) return failure(kInvalidIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < n && is_hex(in[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (p < n && in[p] == '.') {
            if (length == 0) return failure(kInvalidIpv6);
            // These digits were read as hexadecimal, so the dotted part is read again from its
            // start in decimal. It fills two slots, so it may begin at slot 6 at the latest.
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return failure(kInvalidIpv6);
            int numbers_seen = 0;
            while (p < n) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4) ++p;
                    else return failure(kInvalidIpv6);
                }
                if (p >= n || !is_digit(in[p])) return failure(kInvalidIpv6);
                while (p < n && is_digit(in[p])) {
                    int number = in[p] - '0';
                    // A digit after a leading 0 is refused: "0" passes, "01" fails.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return failure(kInvalidIpv6);
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return failure(kInvalidIpv6);
                    ++p;
                }
                // Two decimal numbers share one slot: 192.168 gives 192 * 256 + 168 = 0xC0A8.
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return failure(kInvalidIpv6);
            break;
        }
        // A single colon must be followed by more text, so "1:" fails. For "1::" the second colon
        // is left to the compression branch at the top of the loop. A fifth hexadecimal digit ends
        // in the failure below.
        if (p < n && in[p] == ':') {
            ++p;
            if (p >= n) return failure(kInvalidIpv6);
        } else if (p < n) {
            return failure(kInvalidIpv6);
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces after the "::" to the right end. For "::1", `compress` is 1 and `piece`
        // is 2, so one swap exchanges slots 1 and 7 and leaves zeros between. Without a "::" all
        // eight slots must have been given.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return failure(kInvalidIpv6);
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // The piece before has already written its colon, so one more completes the "::"; at
            // the start both are needed. 2001:db8:0:0:0:0:0:1 becomes "[2001:db8::1]".
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        unsigned v = address[static_cast<std::size_t>(i)];
        std::string piece;
        do {
            piece.insert(piece.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out += ":";
    }
    out += "]";
    return out;
}

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (0x); saturates
// far above 2^32 so that overlong parts still compare as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        // A bare "0x" leaves no digits to read and counts as 0.
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned digit;
        if (radix == 16 && is_hex(c)) digit = static_cast<unsigned>(hex_value(c));
        else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) digit = static_cast<unsigned>(c - '0');
        else return std::nullopt;
        value = value * radix + digit;
        // The cap also keeps the next step within 64 bits, since 2^40 times 16 is only 2^44.
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// Returns at least one part, so callers can use back() without a check. Empty text gives one empty
// part, and "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host has to be an IPv4 address, ignoring one trailing dot. A last part made of
// digits counts even if it is no valid number: the "09" of "1.09" is not octal, so the host is
// then refused by parse_ipv4 and does not pass as a domain.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return failure(kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return failure(kInvalidIpv4);
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return failure(kInvalidIpv4);
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return failure(kInvalidIpv4);
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
           std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

bool is_forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    bool plain_ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (plain_ascii) {
        // A plain ASCII name is only lowered, unless a label starts with "xn--": such a label
        // claims to be encoded already, so the IDN library has to look at it.
        std::string low = lowered(domain);
        bool punycode = false;
        for (auto label : split_dots(low))
            if (label.starts_with("xn--")) punycode = true;
        if (!punycode) return low;
    }
    char* output = nullptr;
    // The library allocates `output`, so it is copied and then released with idn2_free.
    // Nontransitional processing keeps "ß" as a letter of its own instead of turning it into "ss".
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&output),
                            IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || output == nullptr) {
        if (output) idn2_free(output);
        return failure(kInvalidIdn);
    }
    std::string result = lowered(output);
    idn2_free(output);
    return result;
}

// A host in the form in which href() writes it: an IPv6 text keeps its brackets, and an IPv4 text
// has four decimal numbers.
struct Host {
    HostKind kind;
    std::string text;
};

std::expected<Host, std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return failure(kInvalidIpv6);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        return Host{HostKind::Ipv6, serialize_ipv6(*address)};
    }
    // Hosts of other schemes are not interpreted: escapes stay escaped and letters keep their
    // case.
    if (!special) {
        for (char c : input)
            if (is_forbidden_host_char(static_cast<unsigned char>(c))) return failure(kInvalidDomainCharacter);
        return Host{HostKind::Opaque, encoded(input, EncodeSet::C0)};
    }
    // Decoding comes before the character check, so "a%2Fb" is seen as "a/b" and refused, while
    // "EX%41MPLE.com" ends up as "example.com".
    std::string decoded = lossy_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::unexpected(ascii.error());
    if (ascii->empty()) return failure(kEmptyHost);
    for (char c : *ascii)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return failure(kInvalidDomainCharacter);
    // From here the host is an address or an error: "x.1" fails because "x" is not a number.
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::unexpected(ipv4.error());
        return Host{HostKind::Ipv4, *ipv4};
    }
    return Host{HostKind::Domain, *ascii};
}

// ---- Paths ------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    std::string low = lowered(s);
    return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

bool is_separator(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Appends the segments of `path` (everything up to the query) to `segments`, resolving dot
// segments; a leading separator is skipped.
void parse_path_into(std::vector<std::string>& segments, std::string_view path, bool special) {
    if (!path.empty() && is_separator(path.front(), special)) path.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end], special)) ++end;
        std::string_view segment = path.substr(start, end - start);
        bool last = end >= path.size();
        // ".." removes the segment before it and does nothing at the root. As the last segment it
        // leaves an empty one, which href() shows as a closing slash: "/a/b/.." gives "/a/".
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encoded(segment, EncodeSet::Path));
        }
        if (last) break;
        start = end + 1;
    }
}

// Splits "path?query#fragment" and fills the URL's path, query and fragment.
void parse_path_query_fragment(Url& url, std::string_view rest, bool keep_base_path) {
    std::string_view fragment_part;
    bool has_fragment = false;
    // The fragment is cut off first, since a "?" behind the "#" belongs to it: "/p#a?b" has no
    // query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment_part = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        has_fragment = true;
    }
    std::string_view query_part;
    bool has_query = false;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query_part = rest.substr(q + 1);
        rest = rest.substr(0, q);
        has_query = true;
    }
    bool special = url.is_special();
    // With `keep_base_path` new segments are appended to those already in `url`, and an empty path
    // leaves them alone, which a reference such as "?x" relies on.
    if (!keep_base_path) url.path.clear();
    if (!rest.empty() || (special && !keep_base_path)) parse_path_into(url.path, rest, special);
    url.query.reset();
    // An empty query is not the same as none: "/p?" stores an empty text, and href() writes the
    // "?" again.
    if (has_query) url.query = encoded(query_part, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    url.fragment.reset();
    if (has_fragment) url.fragment = encoded(fragment_part, EncodeSet::Fragment);
}

std::size_t authority_end(std::string_view s, bool special) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) return i;
    }
    return s.size();
}

// Parses "userinfo@host:port" followed by the path; `s` starts right after the slashes.
std::expected<Url, std::string> parse_authority_and_rest(Url url, std::string_view s) {
    bool special = url.is_special();
    std::size_t end = authority_end(s, special);
    std::string_view authority = s.substr(0, end);
    std::string_view host_port = authority;
    // The last "@" separates, so in "a@b@host" the user name is "a@b", stored as "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        auto colon = userinfo.find(':');
        // Without a colon `colon` is npos, and the whole text becomes the user name.
        url.username = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) url.password = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        if (host_port.empty()) return failure(kEmptyHost);
    }
    std::string_view host_text = host_port;
    std::optional<std::string_view> port_text;
    bool inside_brackets = false;
    // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the port starts at the
    // colon after the bracket.
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        char c = host_port[i];
        if (c == '[') inside_brackets = true;
        else if (c == ']') inside_brackets = false;
        else if (c == ':' && !inside_brackets) {
            host_text = host_port.substr(0, i);
            port_text = host_port.substr(i + 1);
            break;
        }
    }
    if (host_text.empty()) {
        if (special || port_text) return failure(kEmptyHost);
        url.host_kind = HostKind::Empty;
        url.host.clear();
    } else {
        auto host = parse_host(host_text, special);
        if (!host) return std::unexpected(host.error());
        url.host_kind = host->kind;
        url.host = std::move(host->text);
    }
    url.port.reset();
    if (port_text && !port_text->empty()) {
        std::uint32_t value = 0;
        for (char c : *port_text) {
            if (!is_digit(c)) return failure(kInvalidPort);
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so a long run of digits fails before the value can
            // overflow.
            if (value > 65535) return failure(kInvalidPort);
        }
        if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
    }
    parse_path_query_fragment(url, s.substr(end), false);
    return url;
}

std::expected<Url, std::string> parse_file(Url url, std::string_view rest) {
    if (rest.size() >= 2 && is_separator(rest[0], true) && is_separator(rest[1], true)) {
        rest.remove_prefix(2);
        std::size_t end = authority_end(rest, true);
        std::string_view host_text = rest.substr(0, end);
        url.host_kind = HostKind::Empty;
        if (!host_text.empty()) {
            auto host = parse_host(host_text, true);
            if (!host) return std::unexpected(host.error());
            if (host->text != "localhost") {
                url.host_kind = host->kind;
                url.host = std::move(host->text);
            }
        }
        parse_path_query_fragment(url, rest.substr(end), false);
        return url;
    }
    url.host_kind = HostKind::Empty;
    parse_path_query_fragment(url, rest, false);
    return url;
}

// A reference without a scheme, or with the base's special scheme and no slashes.
std::expected<Url, std::string> parse_relative(std::string_view rest, const Url& base) {
    Url url;
    url.scheme = base.scheme;
    bool special = url.is_special();
    if (rest.size() >= 2 && is_separator(rest[0], special) && is_separator(rest[1], special)) {
        rest.remove_prefix(2);
        // parse_file looks for the two slashes itself, so they are put back in front of the rest.
        if (url.scheme == "file") return parse_file(std::move(url), std::string("//").append(rest));
        // Extra slashes are skipped before the host, so "///h/x" names the host h as "//h/x" does.
        if (special)
            while (!rest.empty() && is_separator(rest.front(), true)) rest.remove_prefix(1);
        return parse_authority_and_rest(std::move(url), rest);
    }
    // From here the base supplies user, host, port and path, and the branches below decide how
    // much of its path and query stays. Its fragment is not carried over.
    url.username = base.username;
    url.password = base.password;
    url.host_kind = base.host_kind;
    url.host = base.host;
    url.port = base.port;
    url.path = base.path;
    if (!rest.empty() && is_separator(rest.front(), special)) {
        parse_path_query_fragment(url, rest, false);
        return url;
    }
    if (rest.empty()) {
        url.query = base.query;
        return url;
    }
    // Keeps the whole base path and replaces the query: "?x" against "/a/b?y" gives "/a/b?x".
    if (rest.front() == '?') {
        parse_path_query_fragment(url, rest, true);
        return url;
    }
    if (rest.front() == '#') {
        url.query = base.query;
        url.fragment = encoded(rest.substr(1), EncodeSet::Fragment);
        return url;
    }
    // The last segment of the base gives way to the reference: against "/a/b", "c" gives "/a/c"
    // and "../c" gives "/c".
    if (!url.path.empty()) url.path.pop_back();
    parse_path_query_fragment(url, rest, true);
    return url;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::host_text() const {
    // Takes off the brackets that the stored IPv6 text carries.
    if (host_kind == HostKind::Ipv6) return host.substr(1, host.size() - 2);
    return host;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (has_host()) {
        out += "//";
        // A password without a user name is written as ":pw@", so the colon shows that the user
        // name is empty.
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += "@";
        }
        out += host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    }
    if (opaque_path) {
        // An opaque path is one text in the first element and gets no slash in front.
        if (!path.empty()) out += path.front();
    } else {
        // Without a host, a path whose first segment is empty would print as "//x" and be read
        // back as the host x. The added "/." keeps it a path and disappears when the text is
        // parsed again.
        if (!has_host() && path.size() > 1 && path.front().empty()) out += "/.";
        for (const auto& segment : path) {
            out += '/';
            out += segment;
        }
    }
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// Schemes without an entry give no value, so an explicit port on them is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::expected<Url, std::string> parse(std::string_view raw, const Url* base) {
    if (raw.size() > std::numeric_limits<std::uint32_t>::max()) return failure("URLs more than 4 GB are not supported");
    std::string cleaned = lossy_utf8(raw);
    std::size_t first = 0, last = cleaned.size();
    while (first < last && static_cast<unsigned char>(cleaned[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(cleaned[last - 1]) <= 0x20) --last;
    // Tabs and line breaks are removed even from the middle, so a URL wrapped over two lines is
    // joined. This comes before the scheme is looked for, as a break may fall inside it.
    std::string input;
    input.reserve(last - first);
    for (std::size_t i = first; i < last; ++i)
        if (cleaned[i] != '\t' && cleaned[i] != '\n' && cleaned[i] != '\r') input.push_back(cleaned[i]);

    std::optional<std::string> scheme;
    std::size_t scheme_end = 0;
    // A scheme starts with a letter and ends at a colon; text without one is a reference and needs
    // a base. "localhost:80" therefore has the scheme "localhost" and the opaque path "80".
    if (!input.empty() && is_alpha(input[0])) {
        std::size_t i = 1;
        while (i < input.size() &&
               (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
            ++i;
        if (i < input.size() && input[i] == ':') {
            scheme = lowered(std::string_view(input).substr(0, i));
            scheme_end = i + 1;
        }
    }
    std::string_view view = input;
    if (!scheme) {
        if (base == nullptr) return failure(kRelativeWithoutBase);
        if (base->opaque_path) {
            // An opaque path has no segments to resolve against, so only a fragment can be put on
            // such a base.
            if (view.empty() || view.front() != '#') return failure(kRelativeWithoutBase);
            Url url = *base;
            url.fragment = encoded(view.substr(1), EncodeSet::Fragment);
            return url;
        }
        return parse_relative(view, *base);
    }

    Url url;
    url.scheme = *scheme;
    std::string_view rest = view.substr(scheme_end);
    if (url.scheme == "file") return parse_file(std::move(url), rest);
    if (url.is_special()) {
        bool two_slashes = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
        // "http:c" against an http base is the relative reference "c". Without a base, or with one
        // of another scheme, the same text names the host c.
        if (base != nullptr && base->scheme == url.scheme && !two_slashes) return parse_relative(rest, *base);
        while (!rest.empty() && is_separator(rest.front(), true)) rest.remove_prefix(1);
        return parse_authority_and_rest(std::move(url), rest);
    }
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') return parse_authority_and_rest(std::move(url), rest.substr(2));
    if (!rest.empty() && rest.front() == '/') {
        parse_path_query_fragment(url, rest, false);
        return url;
    }
    // An opaque path ("mailto:someone"): kept as one text up to the query.
    url.opaque_path = true;
    std::string_view body = rest;
    std::optional<std::string_view> query, fragment;
    if (auto hash = body.find('#'); hash != std::string_view::npos) {
        fragment = body.substr(hash + 1);
        body = body.substr(0, hash);
    }
    if (auto q = body.find('?'); q != std::string_view::npos) {
        query = body.substr(q + 1);
        body = body.substr(0, q);
    }
    // Kept as a single element: slashes do not split it and dots are not resolved. This set leaves
    // printable ASCII alone, so a blank inside stays a blank.
    url.path = {encoded(body, EncodeSet::C0)};
    if (query) url.query = encoded(*query, EncodeSet::Query);
    if (fragment) url.fragment = encoded(*fragment, EncodeSet::Fragment);
    return url;
}

bool set_scheme(Url& url, std::string_view scheme) {
    // The refusals below come before the first change, so `url` is untouched when this returns
    // false.
    std::string lower_scheme = lowered(scheme);
    if (lower_scheme.empty() || !is_alpha(lower_scheme[0])) return false;
    // A special URL cannot become a non-special one and the reverse; file has no port or credentials.
    if (url.is_special() != is_special_scheme(lower_scheme)) return false;
    if (lower_scheme == "file" && (!url.username.empty() || !url.password.empty() || url.port)) return false;
    // A file URL with an empty host has no host to hand on to a scheme that needs one.
    if (url.scheme == "file" && url.host_kind == HostKind::Empty) return false;
    url.scheme = lower_scheme;
    // An http URL with port 443 loses the port when it becomes https, because the port is then the
    // default and is not stored.
    if (url.port && default_port(url.scheme) == url.port) url.port.reset();
    return true;
}

void set_path(Url& url, std::string_view path) {
    // An opaque path is left as it is.
    if (url.opaque_path) return;
    url.path.clear();
    bool special = url.is_special();
    // A special URL gets at least one segment, so an empty `path` gives "/"; another URL is left
    // with no path at all.
    if (special || !path.empty()) {
        std::string text(path);
        // '?' and '#' belong to the path here, so they are encoded rather than splitting it.
        std::string escaped;
        for (char c : text) {
            if (c == '?') escaped += "%3F";
            else if (c == '#') escaped += "%23";
            else escaped.push_back(c);
        }
        // The "%" of these escapes passes the path encoding unchanged, so "a?b" is stored as
        // "a%3Fb". Dot segments are resolved as in parsing.
        parse_path_into(url.path, escaped, special);
    }
}

}  // namespace kb::url
