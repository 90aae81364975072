/*
 * Unpacks a staged ZIP package into a folder derived from its path, and deletes such a package
 * together with that folder. Extraction resolves the archive path, checks that it lies in staging,
 * reads the directory and then handles the entries in order, testing limits, name and links before
 * it writes each one. Two totals run through that loop: the sizes the entries declare and the
 * bytes really written. Discarding rebuilds the same canonical archive path, because the folder
 * name is a hash of that path's text. Failures come back as text, and an extraction that fails
 * leaves what it has already written in place.
 */
#include "archive/staged_extraction.hpp"

#include <algorithm>
#include <vector>

#include "archive/archive_paths.hpp"
#include "model/errors.hpp"
#include "model/utf8.hpp"
#include "platform/sha256.hpp"

namespace kb::archive {

namespace {

constexpr std::size_t kCopyBufferSize = 65536;

// True when every component of `base` begins `path`; equal paths count as inside.
bool lies_inside(const fs::Path& path, const fs::Path& base) {
    auto p = path.begin();
    // Comparing whole components keeps a sibling out: /s/staging2/x begins with the text
    // /s/staging, but staging2 and staging differ as components. Nothing is resolved here, so both
    // paths must already be canonical; a ".." would be compared as a plain name.
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// Plain range tests work for any char value, while std::isxdigit is undefined for negative ones.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Missing items, and files Windows Security already removed, count as deleted.
bool counts_as_deleted(const IoError& error) {
    return error.kind == IoErrorKind::NotFound || error.kind == IoErrorKind::SecurityRemoved;
}

// Copies an entry's content into a new file. The running count of bytes written is checked
// against the size limit as well as the declared sizes: declared sizes come from outside.
Status copy_entry(ZipEntryReader& reader, const fs::Path& target, std::uint64_t limit, std::uint64_t& written) {
    // `written` belongs to the caller and runs on across entries, so the limit holds for the whole
    // archive and not for each file.
    auto file = fs::create_or_truncate(target);
    if (!file) return fail(describe_io_error(file.error()));
    std::vector<std::byte> buffer(kCopyBufferSize);
    for (;;) {
        auto n = reader.read(buffer);
        if (!n) return fail(describe_io_error(n.error()));
        if (*n == 0) return {};
        written += *n;
        // Tested before the write, so the piece that crosses the limit never reaches the disk:
        // with a limit of 100 and 90 bytes written, a piece of 20 makes 110 and fails.
        if (written > limit) return fail("Archive expands beyond the 2 GB safety limit.");
        if (auto wrote = file->write_all(std::span(buffer.data(), *n)); !wrote)
            return fail(describe_io_error(wrote.error()));
    }
}

// An extraction folder is reused, so a link may have been put in it since the last time: no
// folder between the root and an entry's file may be one, or the file would land elsewhere
// (the file itself is opened without following a link).
Status refuse_links_below(const fs::Path& root, const fs::Path& relative_folder) {
    fs::Path at = root;
    for (const auto& component : relative_folder) {
        // Each prefix is looked at in turn: for a/b that is root/a, then root/a/b. The root itself
        // is not tested. A component that does not exist yet passes, since the caller creates it
        // afterwards as a real folder.
        at /= component;
        auto info = fs::symlink_status(at);
        if (info && info->is_symlink()) return fail("Plugin installation paths cannot contain links or junctions.");
    }
    return {};
}

}  // namespace

// Extraction and discard both call this and must arrive at the same folder. Another spelling of
// the same archive path gives another hash, so a discard would miss the extracted files.
fs::Path staged_extraction_folder(const fs::Path& staging_folder, const fs::Path& archive_path) {
    return fs::entry_path(staging_folder / "extracted", sha256_hex(fs::path_text(archive_path)));
}

std::string describe_zip_entry_error(const ZipError& error) {
    return "Could not read ZIP entry: " + zip_error_text(error);
}

std::string describe_unsafe_zip_entry(const ZipEntry& entry) { return "Unsafe ZIP path or link: " + utf8::visible(entry.name); }

Result<ArchiveExtraction> extract_staged_archive(const fs::Path& app_data_folder, const std::string& path,
                                                const ArchiveLimits& limits) {
    fs::Path staging = app_data_folder / "staging";
    auto given = fs::path_from_utf8(path);
    if (!given) return fail("Could not locate staged archive: " + describe_io_error(given.error()));
    // Links and ".." are resolved before the containment test below, which compares names only.
    auto archive_path = fs::canonical(*given);
    if (!archive_path) return fail("Could not locate staged archive: " + describe_io_error(archive_path.error()));
    auto staging_path = fs::canonical(staging);
    if (!staging_path) return fail("Staging directory is unavailable: " + io_error_to_text(staging_path.error()));
    if (!lies_inside(*archive_path, *staging_path))
        return fail("Extraction is limited to packages downloaded into Kestrelbloom staging.");

    auto file = fs::open_read(*archive_path);
    if (!file) return fail(describe_io_error(file.error()));
    // The end record is read first so that the entry count can be refused before the directory
    // itself is read.
    auto end = read_zip_end(*file);
    if (!end) return fail("Could not read ZIP: " + zip_error_text(end.error()));
    if (end->entry_count > limits.max_entries)
        return fail("ZIP contains more than " + std::to_string(limits.max_entries) + " entries.");
    auto archive = read_zip_directory(std::move(*file), *end);
    if (!archive) return fail("Could not read ZIP: " + zip_error_text(archive.error()));

    fs::Path root = staged_extraction_folder(*staging_path, *archive_path);
    if (auto made = fs::create_private_dirs(root); !made) return fail(io_error_to_text(made.error()));

    ArchiveExtraction extraction;
    extraction.archive_path = fs::path_text(*archive_path);
    extraction.extraction_root = fs::path_text(root);
    // Counts bytes really produced, while total_uncompressed_size adds up declared sizes. The
    // declared total stops an archive early; this one catches an entry that yields more than it
    // declared.
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        const ZipEntry& entry = archive->entries()[i];
        auto reader = archive->open_entry(i);
        if (!reader) return fail(describe_zip_entry_error(reader.error()));
        if (limits.has_unsafe_ratio(entry.uncompressed_size, entry.compressed_size))
            return fail("ZIP entry has an unsafe compression ratio: " + utf8::visible(entry.name));
        auto safe_path = safe_zip_entry_path(entry);
        if (!safe_path) return fail(describe_unsafe_zip_entry(entry));
        auto relative = fs::path_from_utf8(*safe_path);
        if (!relative) return fail(describe_unsafe_zip_entry(entry));
        // An empty relative path stands for the extraction root itself.
        fs::Path target = relative->empty() ? root : root / *relative;
        if (auto clean = refuse_links_below(root, relative->parent_path()); !clean) return fail(clean.error());
        if (entry.is_directory()) {
            // A directory entry is itself a folder to be created, so its last component is tested
            // too; the call above stopped at its parent.
            if (auto clean = refuse_links_below(root, *relative); !clean) return fail(clean.error());
            if (auto made = fs::create_private_dirs(target); !made) return fail(io_error_to_text(made.error()));
            continue;
        }
        std::uint64_t total = extraction.total_uncompressed_size;
        // Saturates instead of wrapping: a total of UINT64_MAX - 5 plus 10 would wrap to 4 and
        // pass the limit test below.
        extraction.total_uncompressed_size =
            total > UINT64_MAX - entry.uncompressed_size ? UINT64_MAX : total + entry.uncompressed_size;
        if (extraction.total_uncompressed_size > limits.max_expanded_size)
            return fail("Archive expands beyond the 2 GB safety limit.");
        if (auto made = fs::create_private_dirs(target.parent_path()); !made) return fail(io_error_to_text(made.error()));
        if (auto copied = copy_entry(*reader, target, limits.max_expanded_size, written); !copied) return fail(copied.error());
        // Only files are listed, under the checked path and not the raw entry name; directory
        // entries have left the loop by now.
        extraction.files.push_back(*safe_path);
    }
    return extraction;
}

Status discard_staged_archive(const fs::Path& staging_folder, const std::string& path) {
    auto staging = fs::canonical(staging_folder);
    if (!staging) return fail(io_error_to_text(staging.error()));
    // Trailing separators and single dots name no file of their own: "a/b/" and "a/b/." are
    // the file b in a, and "a/.." has no name at all.
    std::string text = path;
    // Both endings lose one character a turn, so "a/b/./" shrinks to "a/b/.", "a/b/" and then
    // "a/b". A lone "/" is kept and refused below as a root.
    while ((text.size() > 1 && text.back() == '/') || text.ends_with("/."))
        text.pop_back();
    auto named = fs::path_from_utf8(text);
    if (!named) return fail("Invalid staged archive name");
    const fs::Path& given = *named;
    if (given.empty() || given == given.root_path()) return fail("Missing staged archive directory");
    // Only the parent is resolved. The package may already be gone, and a link in its place must
    // be judged by its own name and not by its target.
    auto parent = fs::canonical(given.parent_path());
    if (!parent) return fail(io_error_to_text(parent.error()));
    // Equality, not containment: a package in a subfolder of staging is refused.
    if (*parent != *staging) return fail("Cleanup is limited to Kestrelbloom staging.");

    std::string name = fs::entry_name(given);
    if (name.empty() || name == "..") return fail("Invalid staged archive name");
    // The first dash must stand at index 64, which also proves that the name is long enough for
    // begin() + 64. The order of the two tests therefore matters.
    if (name.find('-') != 64 || !std::all_of(name.begin(), name.begin() + 64, is_hex_digit))
        return fail("Cleanup requires a staged package filename.");

    // Joining the canonical staging folder and the bare name gives the path text that extraction
    // hashed.
    fs::Path archive = fs::entry_path(*staging, name);
    fs::Path extraction_folder = staged_extraction_folder(*staging, archive);
    // When `extracted` does not exist, canonical fails and the check below lets the discard go on.
    fs::Path extracted = *staging / "extracted";
    // A link or junction in place of `extracted` would lead the deletion elsewhere.
    if (auto resolved = fs::canonical(extracted); resolved && *resolved != extracted)
        return fail("Unexpected extracted staging directory.");

    // Both removals run before either result is examined, so a failure on the package does not
    // keep its folder from being removed. Items already missing are accepted, which lets a discard
    // be repeated.
    auto removed_file = fs::remove_file(archive);
    auto removed_folder = fs::remove_all(extraction_folder);
    if (!removed_file && !counts_as_deleted(removed_file.error())) return fail(describe_io_error(removed_file.error()));
    if (!removed_folder && !counts_as_deleted(removed_folder.error()))
        return fail(describe_io_error(removed_folder.error()));
    return {};
}

}  // namespace kb::archive
