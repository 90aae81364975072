/*
 * Asks the configured feeds for a newer version, and downloads, checks and installs the program
 * file a release names. `check_for_update` fills in a feed address, reads the JSON answer into an
 * `UpdateRelease` and returns it when `compare_versions` finds it newer.
 * `download_and_install_update` takes such a release and repeats the comparison itself. It checks
 * the signed comment first, hashes and stores the bytes while they arrive, and renames the file
 * over the program after the signature and format checks have passed. Failures travel back as
 * sentences, and no state is kept between calls.
 */
#include "framework/updater.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "download/download_client.hpp"
#include "download/download_policy.hpp"
#include "download/staging_download.hpp"
#include "framework/minisign.hpp"
#include "model/errors.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_mode.hpp"
#include "platform/system.hpp"

namespace kb::framework {
namespace {

// A feed answer is a few hundred bytes; anything near this is not one.
constexpr std::size_t kFeedBodyLimit = 1 << 20;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Works byte by byte: "a b" becomes "a%20b", a slash becomes "%2F" and so cannot add a path
// segment, and a multi-byte UTF-8 character becomes several escapes. The plus sign is kept, so
// "1.2.0+5" passes unchanged.
std::string percent_encode_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative `char` would make `c >> 4` a negative index into `kHex`.
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '+';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// After a successful parse `core` holds exactly three numbers, which `compare_versions` relies on
// when it indexes them. An empty `prerelease` means a full release.
struct Version {
    std::vector<std::uint64_t> core;
    std::vector<std::string> prerelease;
};

std::optional<Version> parse_version(std::string_view text) {
    // Build metadata goes first, so that a dash behind the plus, as in "1.2.0+a-b", is not taken
    // for the start of a pre-release. It plays no part in comparisons.
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    Version v;
    std::string_view core = text;
    // Only the first dash divides: "1.4.0-beta.2" gives the core "1.4.0" and the identifiers
    // "beta" and "2", while "1.0.0-rc-1" keeps "rc-1" as one identifier.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        std::string_view rest = text.substr(dash + 1);
        if (rest.empty()) return std::nullopt;
        while (true) {
            // Without a dot `substr(0, npos)` yields the whole rest, which is then the last part.
            // A trailing or doubled dot leaves an empty part and refuses the text.
            auto dot = rest.find('.');
            std::string_view part = rest.substr(0, dot);
            if (part.empty()) return std::nullopt;
            v.prerelease.emplace_back(part);
            if (dot == std::string_view::npos) break;
            rest = rest.substr(dot + 1);
        }
    }
    while (true) {
        auto dot = core.find('.');
        std::string_view part = core.substr(0, dot);
        // Eighteen digits stay below 10^18 and so fit 64 bits; a longer run could make
        // `std::stoull` throw.
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        v.core.push_back(std::stoull(std::string(part)));
        if (dot == std::string_view::npos) break;
        core = core.substr(dot + 1);
    }
    if (v.core.size() != 3) return std::nullopt;
    return v;
}

bool is_number(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

int compare_identifiers(const std::string& a, const std::string& b) {
    bool an = is_number(a), bn = is_number(b);
    if (an && bn) {
        // Digit strings are compared without converting them, so their length has no limit: the
        // shorter counts as smaller, "9" before "10", and equal lengths compare as text.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    // A numeric identifier comes before a textual one, so "1.0.0-1" is older than "1.0.0-alpha".
    if (an != bn) return an ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// The pointer leads into `body` and is valid only while that lives unchanged. A null pointer is a
// success: the optional key is absent or holds JSON null.
Result<const nlohmann::json*> text_field(const nlohmann::json& body, const char* key, bool required) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        if (required) return fail(std::string("`") + key + "` is missing");
        return nullptr;
    }
    if (!it->is_string()) return fail(std::string("`") + key + "` is not a text");
    return &*it;
}

std::string exchange_failure(const download::ExchangeError& error) {
    switch (error.phase) {
        case download::ExchangeError::Phase::Send: return download::describe_send_error(error.client);
        case download::ExchangeError::Phase::Body: return download::describe_stream_error(error.client);
        case download::ExchangeError::Phase::Handler: return error.sentence;
    }
    // Reached only if `phase` holds none of the named values; without it the function could end
    // with no result.
    return error.sentence;
}

// Has three outcomes: a newer release, an empty optional when there is nothing newer, and a
// failure. Only the failure makes `check_for_update` go on to the next feed.
Result<std::optional<UpdateRelease>> ask_feed(download::DownloadClient& client, const UpdaterSettings& settings,
                                              const std::string& endpoint) {
    std::string address = feed_url(endpoint, settings.target, settings.arch, settings.current_version);
    // Checked after the placeholders are filled in, so that the check sees the very address that
    // is requested.
    auto checked = download::check_download_url(address);
    if (!checked) return fail("The update feed address is not allowed: " + checked.error());
    download::HttpRequest request;
    request.url = *checked;
    request.headers = {{"User-Agent", download::kUserAgent}, {"Accept", "application/json"}};

    // Stays 0 if no response head is ever accepted, which the status test below then refuses.
    int status = 0;
    std::string body;
    auto on_head = [&](const download::ResponseHead& head) -> Status {
        if (auto final_url = download::check_download_url(head.url.href()); !final_url)
            return fail("The update feed redirected to an address that is not allowed: " + final_url.error());
        // The status is only noted here and judged after the exchange, so the body of an error
        // answer still counts against the size limit.
        status = head.status;
        return {};
    };
    auto on_body = [&](std::span<const char> piece) -> Status {
        // Tested before the append, so `body` never grows past 1,048,576 bytes; an answer of
        // exactly that size is still taken.
        if (body.size() + piece.size() > kFeedBodyLimit) return fail("The update feed's answer is too large.");
        body.append(piece.data(), piece.size());
        return {};
    };
    if (auto exchanged = client.exchange(request, on_head, on_body); !exchanged)
        return fail(exchange_failure(exchanged.error()));
    if (status == 204) return std::optional<UpdateRelease>();
    if (status != 200) return fail("The update feed returned HTTP " + download::status_text(status) + ".");
    auto release = parse_update_release(body);
    if (!release) return fail(release.error());
    // An equal version is no update either: "1.2.0" against "1.2.0+7" compares as 0.
    if (compare_versions(release->version, settings.current_version) <= 0) return std::optional<UpdateRelease>();
    return std::optional<UpdateRelease>(std::move(*release));
}

// The downloaded package whole, for a plain signature (at most kPlainSignatureSizeLimit bytes).
Result<std::string> read_package(const fs::Path& path, std::uint64_t size) {
    auto file = fs::open_read_nofollow(path);
    if (!file) return fail(describe_io_error(file.error()));
    // `size` is the number of bytes the download wrote, which for a plain signature has already
    // been held to 64 MiB, so this allocation is bounded.
    std::string bytes(size, '\0');
    auto read = file->read_full(std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
    if (!read) return fail(describe_io_error(read.error()));
    // A file shorter than the count written to it must not go on to verification with the rest of
    // the buffer still zero.
    if (*read != size) return fail(std::string(download::kSourceInterrupted));
    return bytes;
}

}  // namespace

std::string updater_target() { return sys::platform_name(); }

std::string updater_arch() { return sys::processor_architecture(); }

std::string feed_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                     std::string_view current_version) {
    // Encoding also escapes braces, so an inserted value cannot form another placeholder. With
    // linux, x86_64 and 1.2.0, "/{{target}}/{{arch}}/{{current_version}}" becomes
    // "/linux/x86_64/1.2.0".
    std::string url(endpoint);
    replace_all(url, "{{target}}", percent_encode_segment(target));
    replace_all(url, "{{arch}}", percent_encode_segment(arch));
    replace_all(url, "{{current_version}}", percent_encode_segment(current_version));
    return url;
}

int compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    // With one readable side the result is 1 or -1 in its favour; two unreadable texts give 0 and
    // so never count as an update.
    if (!va || !vb) return (va ? 1 : 0) - (vb ? 1 : 0);
    for (std::size_t i = 0; i < 3; ++i)
        if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
    // A pre-release comes before its release.
    if (va->prerelease.empty() != vb->prerelease.empty()) return va->prerelease.empty() ? 1 : -1;
    // "1.0.0-beta.2" against "1.0.0-beta.11": "beta" ties, then "2" is shorter than "11", so the
    // first is older.
    for (std::size_t i = 0; i < std::min(va->prerelease.size(), vb->prerelease.size()); ++i)
        if (int c = compare_identifiers(va->prerelease[i], vb->prerelease[i]); c != 0) return c;
    // When all shared identifiers tie, the longer list is newer: "1.0.0-alpha" comes before
    // "1.0.0-alpha.1".
    if (va->prerelease.size() != vb->prerelease.size()) return va->prerelease.size() < vb->prerelease.size() ? -1 : 1;
    return 0;
}

Result<UpdateRelease> parse_update_release(std::string_view body) {
    const std::string prefix = "The update feed's answer could not be read: ";
    // The last argument turns exceptions off; broken JSON comes back as a discarded value instead.
    nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return fail(prefix + "it is not JSON.");
    if (!json.is_object()) return fail(prefix + "it is not a JSON object.");
    UpdateRelease release;
    // Each row points at the member of `release` that its text is stored in. An optional key that
    // is absent leaves its member empty, and keys without a row are ignored.
    struct Field {
        const char* key;
        bool required;
        std::string* into;
    };
    for (Field field : {Field{"version", true, &release.version}, Field{"url", true, &release.url},
                        Field{"signature", true, &release.signature}, Field{"notes", false, &release.notes},
                        Field{"pub_date", false, &release.date}}) {
        auto value = text_field(json, field.key, field.required);
        if (!value) return fail(prefix + value.error() + ".");
        if (*value) *field.into = (*value)->get<std::string>();
    }
    // An unreadable text compares as older than the readable "0.0.0", so "latest" gives -1 and is
    // refused here.
    if (compare_versions(release.version, "0.0.0") < 0)
        return fail(prefix + "`version` \"" + release.version + "\" is not a semantic version.");
    return release;
}

Result<std::optional<UpdateRelease>> check_for_update(const UpdaterSettings& settings) {
    if (settings.endpoints.empty()) return fail("No update feed is configured.");
    auto client = download::build_download_client(settings.download);
    if (!client) return fail(client.error());
    // Every feed is asked in turn until one answers; the last failure is reported.
    std::string last_error;
    for (const std::string& endpoint : settings.endpoints) {
        auto answer = ask_feed(*client, settings, endpoint);
        // An answer of nothing newer is a success as well and ends the search; later feeds are
        // asked only after failures.
        if (answer) return answer;
        last_error = answer.error();
    }
    // The list was not empty, so the loop ran at least once and `last_error` has been set.
    return fail(last_error);
}

// The installer compares the whole text, so spacing, order and letter case must match what was
// signed, as in "kestrelbloom 1.4.0 linux x86_64".
std::string release_trusted_comment(std::string_view version, std::string_view target, std::string_view arch) {
    return "kestrelbloom " + std::string(version) + " " + std::string(target) + " " + std::string(arch);
}

namespace {

// Goes from the highest byte down: the bytes 0x64 0x86 with width 2 give 0x8664. The caller must
// have checked that `at + width` lies within `bytes`, and a width above 4 would lose the upper
// bytes.
std::uint32_t little_endian(std::span<const unsigned char> bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[at + i];
    return value;
}

// One processor as both file formats describe it. An architecture without a row is refused for
// every target, so supporting a new one starts here.
struct ProgramFormat {
    std::string_view arch;
    unsigned elf_class;  // 1: 32-bit, 2: 64-bit
    std::uint32_t elf_machine;
    std::uint32_t pe_machine;
    std::uint32_t pe_optional_magic;  // PE32 or PE32+
};

constexpr ProgramFormat kProgramFormats[] = {
    {"x86_64", 2, 62, 0x8664, 0x20b},
    {"aarch64", 2, 183, 0xaa64, 0x20b},
    {"x86", 1, 3, 0x14c, 0x10b},
};

bool is_elf_program(std::span<const unsigned char> head, const ProgramFormat& format) {
    constexpr std::size_t kElfHeader = 52;  // the shorter, 32-bit form holds every field read here
    // The length is tested first, so every fixed offset read below lies within `head`.
    if (head.size() < kElfHeader || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return false;
    const unsigned kLittleEndian = 1, kExecutable = 2, kPositionIndependent = 3;
    if (head[4] != format.elf_class || head[5] != kLittleEndian) return false;
    // The type at offset 16 and the machine at offset 18 have the same place in 32-bit and 64-bit
    // headers. Position-independent executables carry the ELF type of shared objects, so both type
    // values must be accepted.
    const std::uint32_t type = little_endian(head, 16, 2);
    return (type == kExecutable || type == kPositionIndependent) && little_endian(head, 18, 2) == format.elf_machine;
}

bool is_pe_program(std::span<const unsigned char> head, const ProgramFormat& format) {
    // 0x40 bytes are just enough for the four-byte offset at 0x3c that is read next.
    if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
    // This offset comes from the file and can be any 32-bit value, so it is compared with the size
    // before being subtracted from it, and the subtraction cannot wrap. With a head of 4096 bytes
    // the highest accepted offset is 4070, as 26 bytes must follow.
    const std::size_t pe = little_endian(head, 0x3c, 4);
    // The signature, the file header (20 bytes) and the optional header's magic.
    if (pe > head.size() || head.size() - pe < 4 + 20 + 2) return false;
    if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return false;
    const std::uint32_t kExecutableImage = 0x0002, kDll = 0x2000;
    // The file header starts 4 bytes after `pe`: the machine is its first field, the
    // characteristics are at 4 + 18, and the optional header's magic follows at 4 + 20.
    const std::uint32_t characteristics = little_endian(head, pe + 22, 2);
    return little_endian(head, pe + 4, 2) == format.pe_machine && (characteristics & kExecutableImage) != 0 &&
           (characteristics & kDll) == 0 && little_endian(head, pe + 24, 2) == format.pe_optional_magic;
}

// The package's first bytes, read back from the file that would be installed.
Result<std::vector<unsigned char>> read_program_head(const fs::Path& path) {
    auto file = fs::open_read_nofollow(path);
    if (!file) return fail(describe_io_error(file.error()));
    std::vector<unsigned char> head(kProgramHeadSize);
    auto read = file->read_full(std::as_writable_bytes(std::span(head)));
    if (!read) return fail(describe_io_error(read.error()));
    // A package shorter than the buffer is cut to what was read, so that the zero filling does not
    // count as file content in the size checks.
    head.resize(*read);
    return head;
}

}  // namespace

bool is_program_for(std::span<const unsigned char> head, std::string_view target, std::string_view arch) {
    for (const ProgramFormat& format : kProgramFormats) {
        // An unknown architecture matches no row, and an unknown target matches neither test
        // below; both end in false.
        if (format.arch != arch) continue;
        if (target == "linux") return is_elf_program(head, format);
        if (target == "windows") return is_pe_program(head, format);
    }
    return false;
}

void remove_update_leftovers(const fs::Path& program) {
    fs::remove_leftover_temp_files(program.parent_path(), kUpdateTempPrefix);
}

Status download_and_install_update(const UpdaterSettings& settings, const UpdateRelease& release,
                                   const fs::Path& program, const UpdateProgress& progress) {
    // Repeated here because the caller hands in the release: an equal or older one is refused even
    // if it did not come from `check_for_update`.
    if (compare_versions(release.version, settings.current_version) <= 0)
        return fail("The offered update " + release.version + " is not newer than this program's version " +
                    settings.current_version + ".");
    // The key, the signature and its trusted comment are checked before anything is downloaded:
    // a package signed by another key, or signed for another version, is refused unfetched.
    auto key_text = decode_base64(settings.public_key);
    if (!key_text) return fail("The program's update key could not be read: " + key_text.error() + ".");
    auto key = parse_minisign_public_key(*key_text);
    if (!key) return fail(key.error());
    // The feed parser requires the key but accepts an empty text, which gets its own sentence
    // here.
    if (release.signature.empty()) return fail("The update is not signed.");
    auto signature_text = decode_base64(release.signature);
    if (!signature_text) return fail("The update signature could not be read: " + signature_text.error() + ".");
    auto signature = parse_minisign_signature(*signature_text);
    if (!signature) return fail(signature.error());
    // Must come before the comparison below: until this succeeds, the trusted comment is merely
    // text the feed sent.
    if (auto comment = verify_minisign_trusted_comment(*key, *signature); !comment) return fail(comment.error());
    // Without this, an older release, or another platform's, genuinely signed, installs under
    // the feed's word.
    const std::string expected_comment = release_trusted_comment(release.version, settings.target, settings.arch);
    if (signature->trusted_comment != expected_comment)
        return fail("The update's signed trusted comment \"" + signature->trusted_comment +
                    "\" does not name the offered version " + release.version + " for " + settings.target + " " +
                    settings.arch + "; a release is signed with \"" + expected_comment + "\".");
    // Shared by both handlers: `on_head` refuses by the declared length, `on_body` by the bytes
    // counted.
    const std::string plain_too_large =
        "The update is signed in minisign's plain form, which is accepted only for packages up to 64 MiB; a larger "
        "package must be signed prehashed (minisign's default).";

    auto package_url = download::check_download_url(release.url);
    if (!package_url) return fail("The update's download address is not allowed: " + package_url.error());
    // Read before the download, so that a program whose mode cannot be read fails early; the new
    // file receives the same mode before the rename.
    auto program_mode = fs::file_permissions(program);
    if (!program_mode) return fail(describe_io_error(program_mode.error()));
    // Done before this download creates a temporary file of its own. It reports no result, so a
    // failed clean-up does not stop the update.
    remove_update_leftovers(program);

    auto client = download::build_download_client(settings.download);
    if (!client) return fail(client.error());
    const std::uint64_t limit = settings.download.package_size_limit;
    download::HttpRequest request;
    request.url = *package_url;
    // Identity encoding is requested so that the bytes counted and hashed are the package's own
    // and can be compared with the declared length.
    request.headers = {{"User-Agent", download::kUserAgent}, {"Accept-Encoding", "identity"}};

    // These four carry the download between the handlers and the code after the exchange:
    // `on_head` sets `temp` and `declared`, `on_body` advances `hash` and `count`.
    std::optional<fs::TempFile> temp;
    Blake2b512 hash;
    std::uint64_t count = 0;
    std::optional<std::uint64_t> declared;
    auto on_head = [&](const download::ResponseHead& head) -> Status {
        if (auto final_url = download::check_download_url(head.url.href()); !final_url)
            return fail("The update download redirected to an address that is not allowed: " + final_url.error());
        // 206 lies in the success range but announces only part of the file.
        if (head.status < 200 || head.status > 299 || head.status == 206)
            return fail("The update download returned HTTP " + download::status_text(head.status) + ".");
        // A declared length allows a refusal before anything is written. It may be absent, so
        // `on_body` counts as well.
        if (head.content_length && *head.content_length > limit)
            return fail("The update is larger than the download size limit.");
        if (head.content_length && !signature->prehashed && *head.content_length > kPlainSignatureSizeLimit)
            return fail(plain_too_large);
        declared = head.content_length;
        // Placed in the program's own directory, because a rename cannot cross file systems.
        auto created = fs::TempFile::create_in(program.parent_path(), kUpdateTempPrefix);
        if (!created) return fail(describe_io_error(created.error()));
        temp.emplace(std::move(*created));
        if (progress.started) progress.started(declared);
        return {};
    };
    auto on_body = [&](std::span<const char> piece) -> Status {
        // Counted before the tests, so the piece that crosses a limit is neither hashed nor
        // written; a total equal to the limit passes.
        count += piece.size();
        if (count > limit) return fail("The update is larger than the download size limit.");
        if (!signature->prehashed && count > kPlainSignatureSizeLimit) return fail(plain_too_large);
        hash.update(piece);
        if (auto written = temp->write_all(std::string_view(piece.data(), piece.size())); !written)
            return fail(describe_io_error(written.error()));
        // Receives the size of this piece, not the running total.
        if (progress.chunk) progress.chunk(piece.size());
        return {};
    };
    // Every early return below drops `temp`, which deletes the temporary file.
    if (auto exchanged = client->exchange(request, on_head, on_body); !exchanged)
        return fail(exchange_failure(exchanged.error()));
    // No response head was accepted, so there is no file for the steps below to read.
    if (!temp) return fail(std::string(download::kSourceInterrupted));
    // Catches a body that ended early when a length was declared; without one, a cut package is
    // left for the signature check to refuse.
    if (declared && count != *declared) return fail(std::string(download::kSourceInterrupted));

    // The plain form is checked over the bytes as they lie in the file that will be installed.
    std::string message;
    // For a prehashed signature `message` stays empty, and the digest gathered while streaming
    // stands for the package.
    if (!signature->prehashed) {
        auto read = read_package(temp->path(), count);
        if (!read) return fail(read.error());
        message = std::move(*read);
    }
    if (auto verified = verify_minisign(*key, *signature, message, hash.finish()); !verified)
        return fail(verified.error());
    // A program this system cannot run would replace this one for good: it could not start,
    // and so never update itself again.
    auto head = read_program_head(temp->path());
    if (!head) return fail(head.error());
    if (!is_program_for(*head, settings.target, settings.arch))
        return fail("The update package is not a program for " + settings.target + " " + settings.arch + ".");
    // Reported once both the signature and the program format have passed, but before the file is
    // in place.
    if (progress.verified) progress.verified();

    // Set before the rename, so that the program's path never holds a file without the right
    // execute permission.
    if (auto mode = fs::set_file_permissions(temp->file(), *program_mode); !mode)
        return fail(describe_io_error(mode.error()));
    // The step that replaces the program; each failure before it leaves the old file as it was.
    if (auto persisted = temp->persist(program); !persisted) return fail(describe_io_error(persisted.error()));
    (void)fs::flush_dir(program.parent_path());
    // The result of flushing the directory is ignored, since the new program is already in place
    // and a failure there would not undo that.
    return {};
}

}  // namespace kb::framework
