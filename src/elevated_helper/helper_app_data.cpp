#include "elevated_helper/helper_app_data.hpp"

#include "model/errors.hpp"

namespace kb {

namespace {

std::string unresolved(const IoError& error) { return "Could not resolve Kestrelbloom app data: " + io_error_to_text(error); }

std::string through_link(const fs::Path& path) {
    return "Kestrelbloom app data is reached through a link, which the elevated helper never follows: " +
           fs::path_text(path);
}

std::string not_the_users(const fs::Path& path) {
    return "Kestrelbloom app data is not a folder of the user who asked for the elevated helper: " + fs::path_text(path);
}

Result<bool> is_users(const fs::Folder& folder, const fs::FileOwner& user) {
    auto owner = fs::owner_of(folder);
    if (!owner) return fail(unresolved(owner.error()));
    return fs::is_user(*owner, user);
}

// The folder `name` in `parent`, made first when missing: only inside a folder of the user's,
// and then given to the user.
Result<fs::Folder> open_or_make(const fs::Folder& parent, const std::string& name, const fs::FileOwner& user) {
    auto opened = fs::open_folder_at(parent, name, fs::FolderUse::Held);
    if (!opened && opened.error().kind == IoErrorKind::NotFound) {
        auto mine = is_users(parent, user);
        if (!mine) return fail(mine.error());
        if (!*mine) return fail(not_the_users(parent.path()));
        if (auto made = fs::create_private_folder_at(parent, name); !made && made.error().kind != IoErrorKind::AlreadyExists)
            return fail(unresolved(made.error()));
        opened = fs::open_folder_at(parent, name, fs::FolderUse::Held);
        if (opened) (void)fs::give_folder_to_owner(*opened, user);
    }
    if (!opened) {
        if (fs::is_link_error(opened.error())) return fail(through_link(parent.path_of(name)));
        return fail(unresolved(opened.error()));
    }
    return std::move(*opened);
}

}  // namespace

Result<HelperAppData> open_helper_app_data(const fs::Path& app_data, const fs::FileOwner& user) {
    if (!app_data.is_absolute()) return fail(not_the_users(app_data));
    HelperAppData held{{}, {}, user};
    auto root = fs::open_folder(app_data.root_path());
    if (!root) return fail(unresolved(root.error()));
    held.way.push_back(std::move(*root));
    for (const std::string& name : fs::names_of(app_data.relative_path())) {
        if (name == "..") return fail(not_the_users(app_data));
        auto next = open_or_make(held.way.back(), name, user);
        if (!next) return fail(next.error());
        held.way.push_back(std::move(*next));
    }
    auto mine = is_users(held.folder(), user);
    if (!mine) return fail(mine.error());
    if (!*mine) return fail(not_the_users(app_data));
    held.path = fs::path_through(held.folder());
    return held;
}

Result<fs::Folder> open_helper_app_data_folder(const HelperAppData& app_data, std::string_view name,
                                               const std::string& link_sentence) {
    auto opened = open_or_make(app_data.folder(), std::string(name), app_data.user);
    if (!opened) {
        auto seen = fs::status_at(app_data.folder(), name);
        if (seen && seen->is_symlink()) return fail(link_sentence);
        return fail(opened.error());
    }
    return opened;
}

}  // namespace kb
