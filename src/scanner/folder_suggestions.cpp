/*
 * Composes suggested folder paths and their explanations purely from the two base folders the
 * caller passes in. VST2 gets a fixed row under the documents folder, while VST3 and CLAP share
 * one helper that prefers the Program Files location and falls back to the documents folder when
 * none is given. The paths all go through join_path_parts, so a Windows-style base gives a
 * Windows-style result on whatever platform runs the code.
 */
#include "scanner/folder_suggestions.hpp"

namespace kb::scanner {

namespace {

std::string filled(std::string_view pattern, std::string_view label) {
    std::string text(pattern);
    // Fills the first "{}" only. A pattern without one would make find return npos and replace
    // throw std::out_of_range.
    text.replace(text.find("{}"), 2, label);
    return text;
}

PluginFolderSuggestion suggestion_for(std::string_view format, std::string_view label, const fs::Path& documents,
                                      const std::optional<fs::Path>& program_files) {
    if (program_files) {
        // With C:\Program Files and VST3 the path becomes C:\Program Files\Common Files\VST3.
        return {std::string(format), join_path_parts(*program_files, {"Common Files", label}),
                filled("Standard {} folder", label),
                filled("Most compatible DAWs check this standard {} location. If your plugins are elsewhere, choose the "
                       "folder your DAW already uses. Windows may ask for administrator permission when installing here.",
                       label)};
    }
    return {std::string(format), join_path_parts(documents, {"VSTPlugins", label}),
            filled("Suggested personal {} folder", label),
            filled("Choose the {} folder your DAW uses. If you use this personal folder for a new setup, add it to "
                   "your DAW\u2019s plugin search locations.",
                   label)};
}

}  // namespace

std::string join_path_parts(const fs::Path& base, std::initializer_list<std::string_view> parts) {
    std::string text = fs::path_text(base);
    bool windows_form = text.find('\\') != std::string::npos || (text.size() >= 2 && text[1] == ':');
    if (windows_form) {
        while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
        for (std::string_view part : parts) {
            text += '\\';
            text += part;
        }
        return text;
    }
    fs::Path joined = base;
    for (std::string_view part : parts) joined /= part;
    return fs::path_text(joined);
}

std::vector<PluginFolderSuggestion> suggest_plugin_folders(const fs::Path& documents,
                                                           const std::optional<fs::Path>& program_files) {
    std::vector<PluginFolderSuggestion> rows;
    rows.push_back({"Vst2", join_path_parts(documents, {"VSTPlugins"}), "Suggested VST2 folder",
                    "VST2 has no universal folder. If you already have plugins, choose the folder your DAW uses. For a "
                    "new setup, add this suggested folder to your DAW\u2019s plugin search locations."});
    rows.push_back(suggestion_for("Vst3", "VST3", documents, program_files));
    rows.push_back(suggestion_for("Clap", "CLAP", documents, program_files));
    return rows;
}

}  // namespace kb::scanner
