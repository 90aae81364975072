/*
 * Copies a ZIP file into the staging folder, hashing and counting the bytes as they pass. The
 * checks run on the resolved path, then the bytes go through one 64 KiB buffer into a partial
 * file, which a rename moves to its final name once the digest is known. A copy that fails midway
 * therefore never appears under a digest name.
 */
#include "download/local_archive.hpp"

#include <array>

#include "download/staging_download.hpp"
#include "download/text.hpp"
#include "model/errors.hpp"
#include "platform/sha256.hpp"

namespace kb::download {

namespace {

constexpr const char* kTooLarge = "Selected ZIP is larger than the 2 GB safety limit.";

bool has_zip_extension(const fs::Path& path) {
    std::string name = fs::entry_name(path);
    auto dot = name.rfind('.');
    // ".zip" alone is a hidden name without an extension.
    if (dot == std::string::npos || dot == 0) return false;
    // The last dot decides: "pack.tar.ZIP" passes, "pack.zip.bak" fails, and "pack." fails with an
    // empty extension.
    std::string_view extension = std::string_view(name).substr(dot + 1);
    return fs::is_valid_utf8(extension) && ascii_iequals(extension, "zip");
}

}  // namespace

Result<StagedPackage> stage_selected_archive_core(const AppDataSource& app_data, std::string_view path,
                                                  std::uint64_t size_limit) {
    auto given = fs::path_from_utf8(path);
    if (!given) return fail("Could not locate selected ZIP: " + io_error_to_text(given.error()));
    // Resolved before the checks, so that type, extension and size belong to the real file: a link
    // "a.zip" to "data.bin" is refused.
    auto canonical = fs::canonical(*given);
    if (!canonical) return fail("Could not locate selected ZIP: " + io_error_to_text(canonical.error()));
    auto kind = fs::status(*canonical);
    if (!kind || !kind->is_regular() || !has_zip_extension(*canonical)) return fail("Choose a local .zip archive.");
    auto info = fs::status(*canonical);
    if (!info) return fail(io_error_to_text(info.error()));
    if (info->size > size_limit) return fail(kTooLarge);
    auto source = fs::open_read(*canonical);
    if (!source) return fail(io_error_to_text(source.error()));

    auto folder = app_data();
    if (!folder) return fail(folder.error());
    fs::Path staging = staging_folder(*folder);
    if (auto made = fs::create_private_dirs(staging); !made) return fail(io_error_to_text(made.error()));
    fs::Path partial = staging / "local.partial";
    // The partial name is fixed, so whatever an earlier failed copy left there is truncated here.
    auto target = fs::create_or_truncate(partial);
    if (!target) return fail(io_error_to_text(target.error()));

    Sha256 hash;
    std::uint64_t copied = 0;
    std::array<std::byte, 65536> buffer;
    for (;;) {
        auto n = source->read(buffer);
        if (!n) return fail(io_error_to_text(n.error()));
        if (*n == 0) break;
        // A file that grows while it is copied is held to the limit by what was copied, so the
        // staged package can never pass it.
        copied += *n;
        // Tested before the write: with a limit of 100000, a first piece of 65536 bytes is
        // written, and a second of 40000 makes 105536 and fails without reaching the file or the
        // hash.
        if (copied > size_limit) {
            target->close();
            (void)fs::remove_file(partial);
            return fail(kTooLarge);
        }
        auto piece = std::span(buffer.data(), *n);
        if (auto written = target->write_all(piece); !written) return fail(io_error_to_text(written.error()));
        hash.update(piece);
    }
    std::string digest = hash.finish_hex();
    auto last = fs::path_to_utf8(canonical->filename());
    // A file name that is empty or cannot be given as UTF-8 is replaced by a fixed one.
    std::string name = last && !last->empty() ? *last : "selected.zip";
    auto final_path = fs::path_from_utf8(digest + "-" + name);
    if (!final_path) return fail(io_error_to_text(final_path.error()));
    *final_path = staging / *final_path;
    // The same content under the same name maps to the same path, so picking a file again replaces
    // its earlier copy.
    if (auto renamed = fs::rename_replace(partial, *final_path); !renamed) return fail(io_error_to_text(renamed.error()));
    return StagedPackage{"local-user-selection", fs::path_text(*final_path), name, copied, digest};
}

}  // namespace kb::download
