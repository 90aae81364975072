/*
 * Holds the path rules that guard a folder change: whether one folder lies in another, whether a
 * recorded relative path may be used, and whether a chosen folder is acceptable. Comparisons go
 * through folder_path_key, so separators and letter case do not decide the outcome. Validating a
 * choice first checks the path as written, then resolves it and compares the canonical result with
 * app data and the system folders. Listing a folder walks it depth first and gives up at the first
 * link or error. No state is kept between calls, so each check holds only for the moment it ran.
 */
#include "folder_change/folder_paths.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>

#include "platform/system.hpp"
#include "platform/system_folders.hpp"
#include "platform/name_rules.hpp"
#include "platform/windows_path.hpp"
#include "transaction/path_guards.hpp"

namespace kb::folder_change {

namespace {

constexpr std::string_view kUnsafeRecordPath = "An installation record contains an unsafe relative file path.";

// Lets the unique_ptr in unicode_lower close the map on every way out, the early returns included.
struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's full default mapping: context-sensitive (final sigma), never locale-tailored.
std::string unicode_lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    // Without a case map the text comes back unchanged, so the resulting keys then tell upper from
    // lower case.
    if (U_FAILURE(status) || text.empty()) return std::string(text);
    // Lower-casing can lengthen UTF-8: U+0130 takes 2 bytes and maps to 3. Twenty of them are 40
    // bytes, which gives a buffer of 56 where 60 are needed, so the first attempt overflows and
    // the second runs with 61.
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU calls do nothing when handed a failing status, so the overflow left by the first
        // attempt has to be cleared before the second.
        status = U_ZERO_ERROR;
        int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                              static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::string(text);
        // Cuts the spare bytes off; left in, the trailing zeros would be part of the key and break
        // every comparison.
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::string(text);
}

// Pieces of a path as written, empty pieces (a trailing separator) dropped.
std::vector<fs::Path> native_pieces(const fs::Path& path) {
    std::vector<fs::Path> pieces;
    for (const auto& element : path) {
        if (!element.empty()) pieces.push_back(element);
    }
    return pieces;
}

// Appends to the one `files` list through all levels of the recursion, so the limit counts the
// whole tree and not a single folder. After a failure the list is only partly filled and must not
// be used.
Status collect_folder_files(const fs::Path& folder, const std::string& relative_prefix, std::vector<std::string>& files) {
    // Runs again at each level, so a subfolder that has become a link since its parent was listed
    // is refused before it is entered.
    if (auto checked = check_folder_path_components(folder); !checked) return checked;
    auto entries = fs::list_dir(folder);
    if (!entries) return fail(describe_folder_change_io_error(entries.error()));
    for (const auto& entry : *entries) {
        fs::Path child = fs::entry_path(folder, entry.name);
        // Listed under any other name, the file would be planned and recorded as one it is not.
        if (!fs::path_to_utf8(child))
            return fail("The folder " + fs::path_text(folder) +
                        " contains an item whose name is not valid Unicode text. Rename it, then preview again.");
        fs::FileType type = entry.type;
        if (type == fs::FileType::Other) {
            // The listing did not settle the type, so the item itself is asked; a link has to be
            // recognised here, before the branches below choose between refusing, descending and
            // recording.
            auto info = fs::symlink_status(child);
            if (!info) return fail(describe_folder_change_io_error(info.error()));
            type = info->type;
        }
        if (type == fs::FileType::Symlink)
            return fail("The original folder contains a link or junction: " + fs::path_text(child));
        // At the top level the prefix is empty and no `/` is put in front, since
        // normalize_record_relative_path refuses a leading one. Further down, prefix "Synths" and
        // name "One.dll" give "Synths/One.dll".
        std::string relative = relative_prefix.empty() ? entry.name : relative_prefix + "/" + entry.name;
        if (type == fs::FileType::Directory) {
            if (auto walked = collect_folder_files(child, relative, files); !walked) return walked;
            continue;
        }
        // Tested before the append, so exactly 100000 files still pass and the next one fails the
        // listing. Folders do not count.
        if (files.size() >= kFolderListingLimit) return fail("This folder is too large to relocate safely in one operation.");
        std::replace(relative.begin(), relative.end(), '\\', '/');
        files.push_back(std::move(relative));
    }
    return {};
}

}  // namespace

// Pass the detail without a closing full stop, because the sentence adds its own.
std::string folder_change_failure(std::string_view detail) {
    return "Folder change could not finish: " + std::string(detail) +
           ". The original files are retained until verified copies are ready.";
}

std::string describe_folder_change_io_error(const IoError& error) { return folder_change_failure(io_error_text(error)); }

std::string describe_folder_change_json_error(const JsonError& error) {
    return folder_change_failure(json_error_to_text(error));
}

// The result is for comparing only, not for opening files. `\\?\C:\Plug\` turns into
// `//?/C:/Plug/`, then loses prefix and trailing separator to become `C:/Plug`, and last has its
// case evened out.
std::string folder_path_key(std::string_view path_text) {
    std::string text(path_text);
    // Has to come first: the prefix test and the trimming below look for `/` alone.
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.starts_with("//?/")) text.erase(0, 4);
    while (!text.empty() && text.back() == '/') text.pop_back();
    // Where the file system ignores case, keys match exactly as it matches names.
    if constexpr (fs::kNamesIgnoreCase) return fs::name_key(text);
    return unicode_lower(text);
}

std::string folder_path_key(const fs::Path& path) { return folder_path_key(fs::path_text(path)); }

// Works on the text of both paths without looking at the disk, so links or differing spellings of
// one folder must be resolved by the caller beforehand. An empty path is still a value: a caller
// that tests only whether there is a result counts the folder as within itself.
std::optional<fs::Path> relative_path_within(const fs::Path& root, const fs::Path& path) {
    std::string root_key = folder_path_key(root);
    std::string path_key = folder_path_key(path);
    if (root_key == path_key) return fs::Path();
    // The separator test keeps `C:/Plugins` from counting as inside `C:/Plug`. The length test
    // before it keeps the index within the key.
    if (root_key.size() >= path_key.size() || !path_key.starts_with(root_key) || path_key[root_key.size()] != '/')
        return std::nullopt;
    // Components by the Windows grammar, which takes `\` and `/` as separators just as the keys do.
    std::string root_text = fs::path_text(root);
    std::string path_text = fs::path_text(path);
    auto root_components = windows_path::components(root_text);
    auto path_components = windows_path::components(path_text);
    if (root_components.size() > path_components.size()) return std::nullopt;
    // Skips as many components as the root has and takes the rest from the path's own text, not
    // from its key, so the original letter case survives: `C:\Plug` against
    // `C:\Plug\Synths\One.dll` leaves `Synths\One.dll`.
    fs::Path relative;
    for (std::size_t i = root_components.size(); i < path_components.size(); ++i)
        relative = fs::entry_path(relative, path_components[i].text);
    return relative;
}

// Grows a prefix one component at a time and looks at each: for `C:\A\B` that includes `C:\A` and
// then `C:\A\B`. A link in the middle is therefore found as well as one at the end.
Status check_folder_path_components(const fs::Path& path) {
    fs::Path prefix;
    bool first = true;
    bool missing = false;
    for (const auto& element : path) {
        if (element.empty()) continue;
        if (element == "..") return fail("Folder paths may not contain . or .. components.");
        if (element == ".") {
            // A `.` counts only where Windows keeps it: at the start of a relative path.
            if (first && !path.has_root_path()) return fail("Folder paths may not contain . or .. components.");
            continue;
        }
        first = false;
        prefix /= element;
        // Nothing can exist below a missing folder, so the disk is not asked again, but the loop
        // goes on because a later `..` must still be refused.
        if (missing) continue;
        auto info = fs::symlink_status(prefix);
        if (!info) {
            if (info.error().kind == IoErrorKind::NotFound) {
                missing = true;
                continue;
            }
            return fail(describe_folder_change_io_error(info.error()));
        }
        if (info->is_symlink()) return fail("A link or junction is not a supported folder-change target: " + fs::path_text(prefix));
    }
    return {};
}

// Turns `Synths\One.dll` into `Synths/One.dll`. Anything unacceptable is refused rather than
// repaired, so a record is never quietly read as naming another file.
Result<std::string> normalize_record_relative_path(std::string_view recorded) {
    std::string text(recorded);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.empty() || text.front() == '/') return fail(std::string(kUnsafeRecordPath));
    std::size_t start = 0;
    // `<=` lets a trailing separator show up as an empty piece: for "a/" the second round starts
    // at 2, equal to the size, and is refused. For "a/b" the start moves to 4, past the size of 3,
    // and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + start, end - start);
        // A colon would name a drive, as in `C:x`, or on NTFS a stream of a file, as in `a.dll:x`.
        if (piece.empty() || piece == "." || piece == ".." || piece.find(':') != std::string_view::npos)
            return fail(std::string(kUnsafeRecordPath));
        start = end + 1;
    }
    // Second pass by the Windows grammar: each component has to be an ordinary name, whatever the
    // piece-by-piece test made of it.
    for (const auto& component : windows_path::components(text)) {
        if (component.kind != windows_path::ComponentKind::Normal) return fail(std::string(kUnsafeRecordPath));
    }
    return text;
}

// Callers should go on with the returned canonical path, since the comparisons with app data and
// the system folders were made on that and not on the text given.
Result<fs::Path> validate_plugin_folder_choice(const fs::Path& given, const fs::Path& app_data) {
    // Its parts are looked at one by one, which a long prefix is not.
    const fs::Path chosen = fs::plain_form(given);
    if (!fs::is_absolute_with_name(chosen)) return fail("Choose a specific plugin folder, not a drive root.");
    if (auto names = reject_misread_folder_names(chosen); !names) return fail(names.error());
    // Must run before the path is made canonical: resolving replaces a link by its target, and
    // there would be nothing left to refuse.
    if (auto checked = check_folder_path_components(chosen); !checked) return fail(checked.error());
    auto canonical = fs::canonical(chosen);
    if (!canonical) return fail(describe_folder_change_io_error(canonical.error()));
    auto info = fs::status(*canonical);
    if (!info || !info->is_directory()) return fail("Choose an existing folder for your plugins.");
    auto canonical_app_data = fs::canonical(app_data);
    if (!canonical_app_data) return fail(describe_folder_change_io_error(canonical_app_data.error()));
    // Asked in both directions: the first catches a choice inside app data, the second a choice
    // that contains it. Choosing app data itself gives an empty relative path, which also counts.
    if (relative_path_within(*canonical_app_data, *canonical) || relative_path_within(*canonical, *canonical_app_data))
        return fail("Choose a plugin folder outside Kestrelbloom app data and its parent folders.");
    constexpr std::string_view kSystemFolder = "Choose a plugin folder, not a Windows or Program Files system directory.";
    // Nothing in the environment names the system's own folders, so an unset or edited
    // variable must not let one through.
    if (system_folders::is_operating_system_folder(*canonical)) return fail(std::string(kSystemFolder));
    std::string chosen_key = folder_path_key(*canonical);
    for (const char* name : {"WINDIR", "SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
        auto value = sys::get_env_path(name);
        if (!value) continue;
        // The Windows folder is refused with everything below it, the Program Files folders only
        // when chosen themselves, so this loop lets a plug-in folder beneath Program Files
        // through.
        bool system_folder = std::string_view(name) == "WINDIR" || std::string_view(name) == "SystemRoot";
        if (chosen_key == folder_path_key(*value) || (system_folder && relative_path_within(*value, *canonical)))
            return fail(std::string(kSystemFolder));
    }
    return *canonical;
}

Result<fs::Path> validate_plugin_folder_text(std::string_view chosen, const fs::Path& app_data) {
    auto path = recorded_folder_path(chosen);
    if (!path) return path;
    return validate_plugin_folder_choice(*path, app_data);
}

Result<fs::Path> recorded_folder_path(std::string_view text) {
    auto path = fs::path_from_utf8(text);
    if (!path) return fail(describe_folder_change_io_error(path.error()));
    return std::move(*path);
}

Result<std::vector<std::string>> list_folder_files(const fs::Path& root) {
    std::vector<std::string> files;
    if (auto walked = collect_folder_files(root, "", files); !walked) return fail(walked.error());
    // Makes the result independent of the order in which the file system returns entries.
    std::sort(files.begin(), files.end());
    return files;
}

// Climbs from the file: for `A/B/x.dll` below the root it tries `A/B`, then `A`, and stops at the
// root. A folder that still holds something cannot be removed, and that failure ends the climb.
void remove_empty_parent_folders(const fs::Path& file, const fs::Path& root) {
    auto root_pieces = native_pieces(root);
    fs::Path current = file;
    for (;;) {
        fs::Path parent = current.parent_path();
        if (parent.empty() || parent == current) return;
        auto parent_pieces = native_pieces(parent);
        if (parent_pieces == root_pieces) return;
        // The parent is no longer below the root, so nothing there may be touched. Pieces are
        // compared as spelled, not by folder_path_key, so `file` has to be built on the same
        // spelling of `root` or nothing is removed.
        if (parent_pieces.size() < root_pieces.size() ||
            !std::equal(root_pieces.begin(), root_pieces.end(), parent_pieces.begin()))
            return;
        // A folder already gone is passed over: a crash between making or removing the
        // folders of one path leaves a gap, and the empty folders above it are still this
        // move's own.
        if (auto removed = fs::remove_dir(parent); !removed && removed.error().kind != IoErrorKind::NotFound) return;
        current = parent;
    }
}

// Only splits and joins, without judging the pieces: recorded text should go through
// normalize_record_relative_path first. Empty pieces are skipped, and an empty text gives the root
// itself.
fs::Path join_relative(const fs::Path& root, std::string_view relative_text) {
    fs::Path joined = root;
    std::size_t start = 0;
    while (start < relative_text.size()) {
        std::size_t end = relative_text.find('/', start);
        if (end == std::string_view::npos) end = relative_text.size();
        if (end > start) joined = fs::entry_path(joined, relative_text.substr(start, end - start));
        start = end + 1;
    }
    return joined;
}

}  // namespace kb::folder_change
