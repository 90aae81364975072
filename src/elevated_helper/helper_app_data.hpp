#pragma once
// The app-data folder as the elevated helper holds it. App data is the ground of the user who
// asked: any process of that user may rename its folders or put links in their place at any
// moment. So the helper opens it once, from the file system's root one folder at a time, never
// through a link, and keeps every folder of the way open for the whole session; what it reads,
// writes, renames, deletes or hands over in app data is reached through what it holds.
#include <vector>

#include "platform/file_owner.hpp"
#include "platform/folder_handle.hpp"
#include "platform/result.hpp"

namespace kb {

struct HelperAppData {
    std::vector<fs::Folder> way;  // from the root to the app-data folder itself, all held
    fs::Path path;                // reaches the held app-data folder (fs::path_through)
    fs::FileOwner user;           // who asked; the app-data folder is that user's

    const fs::Folder& folder() const { return way.back(); }
};

// Opens `app_data` for `user`. A link anywhere on the way, or an app-data folder that is not
// `user`'s, ends with a sentence. A missing folder is made inside a folder of `user`'s only,
// and given to `user`.
Result<HelperAppData> open_helper_app_data(const fs::Path& app_data, const fs::FileOwner& user);

// The folder `name` inside the held app-data folder, made for its user when missing; a link
// there is refused with `link_sentence`.
Result<fs::Folder> open_helper_app_data_folder(const HelperAppData& app_data, std::string_view name,
                                               const std::string& link_sentence);

}  // namespace kb
