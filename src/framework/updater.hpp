#pragma once
// The signed self-update: the feed is asked whether a newer program exists, the new program
// file is downloaded beside the running one, its minisign signature is checked against the
// program's update key, and one rename of the flushed file puts it in place. Anything that
// does not verify installs nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "download/download_options.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kb::framework {

// The feed's answer when an update exists (JSON keys `version`, `notes`, `pub_date`, `url`,
// `signature`; the signature is the base64 of the minisign signature text).
struct UpdateRelease {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;
};

// What a test may give the updater plug-in in place of the configuration's feed, update key and
// download settings. The program passes none: its feed and key are the configuration's.
struct UpdaterSeam {
    std::optional<std::vector<std::string>> endpoints;
    std::optional<std::string> public_key;
    std::optional<download::DownloadOptions> download;
};

struct UpdaterSettings {
    // Feed URLs with {{target}}, {{arch}} and {{current_version}}, asked in turn.
    std::vector<std::string> endpoints;
    // Base64 of the minisign public-key text. The program passes its configured key; only
    // tests pass another.
    std::string public_key;
    std::string current_version;
    std::string target;
    std::string arch;
    download::DownloadOptions download;
};

// The trusted comment a release is signed with: "kestrelbloom {version} {target} {arch}", the
// names the feed's path is asked with. It ties the signature to one version of one platform's
// program, so that a genuinely signed older package, or another platform's, cannot pass for
// the offered one.
std::string release_trusted_comment(std::string_view version, std::string_view target, std::string_view arch);

// How much of a package's start `is_program_for` looks at.
inline constexpr std::size_t kProgramHeadSize = 4096;

// Whether `head`, the first bytes of a package, begin a program that runs on `target` with
// `arch`: an ELF executable for "linux", a PE executable image (not a DLL) for "windows", built
// for the processor "x86_64", "aarch64" or "x86".
bool is_program_for(std::span<const unsigned char> head, std::string_view target, std::string_view arch);

// A plain ("Ed") signature covers the package's bytes, which OpenSSL's Ed25519 checks only in
// one piece: such a package is accepted up to this size and read back whole once downloaded.
// A prehashed ("ED") signature, minisign's default, is checked while streaming, at any size.
inline constexpr std::uint64_t kPlainSignatureSizeLimit = 64ull * 1024 * 1024;

// The start of the name of an update download's temporary file beside the program.
inline constexpr std::string_view kUpdateTempPrefix = ".kestrelbloom-update-";

// Removes the update downloads that an ended program left beside `program`: regular files
// named as its temporary files and held by no download that still runs.
void remove_update_leftovers(const fs::Path& program);

// The platform and processor names the feed is asked with ("linux" or "windows", "x86_64").
std::string updater_target();
std::string updater_arch();

std::string feed_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                     std::string_view current_version);

// Negative, zero or positive as `a` is older than, equal to or newer than `b` (semantic
// versions; a text that is not one compares as older than any).
int compare_versions(std::string_view a, std::string_view b);

// Reads the feed's 200 answer.
Result<UpdateRelease> parse_update_release(std::string_view body);

// Asks the feed. None when it answers 204 or offers a version that is not newer than this one.
Result<std::optional<UpdateRelease>> check_for_update(const UpdaterSettings& settings);

struct UpdateProgress {
    std::function<void(std::optional<std::uint64_t> total)> started;
    std::function<void(std::size_t chunk)> chunk;
    std::function<void()> verified;
};

// Downloads the release's program file into a temporary file beside `program`, checks its
// signature and that it is a program of this platform, and renames the flushed file over
// `program`. Only a release newer than the running version whose signed trusted comment is
// `release_trusted_comment(release.version, settings.target, settings.arch)` is taken.
// On failure `program` is untouched and no temporary file is left.
Status download_and_install_update(const UpdaterSettings& settings, const UpdateRelease& release,
                                   const fs::Path& program, const UpdateProgress& progress);

}  // namespace kb::framework
