// The program with a timing probe in its window, for bench/page_bench.sh: the same start-up,
// plug-ins, dispatcher and embedded page as `kestrelbloom`, plus a script that first writes the
// local storage of a returning user (the file named by KB_PAGE_PROBE_STORAGE, a JSON object of
// keys and texts) and then runs the paint probe the bare web view runs too
// (bench/page_paint_probe.hpp), with the host's marks of its start beside the toolkit's.
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/app_start.hpp"
#include "page_paint_probe.hpp"

namespace {

std::string storage_script(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::stringstream text;
    text << file.rdbuf();
    const auto entries = nlohmann::json::parse(text.str(), nullptr, false);
    if (!entries.is_object()) return {};
    // Written before the page's own script reads anything.
    return "(() => { const entries = " + entries.dump() +
           "; for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value); })();";
}

}  // namespace

int main(int argc, char** argv) {
    kb::bench::host_mark("main");
    kb::bench::mark_toolkit_steps();
    std::string storage;
    if (const char* path = std::getenv("KB_PAGE_PROBE_STORAGE")) {
        storage = storage_script(path);
        if (storage.empty()) {
            std::cerr << "page probe: " << path << " is not a JSON object of stored texts\n";
            return 2;
        }
    }
    kb::framework::Plugin probe{"page-timing-probe", [storage](kb::framework::Desktop& desktop) -> kb::Result<bool> {
                                    // The last plug-in: every plug-in of the program has started.
                                    kb::bench::host_mark("plug-ins-started");
                                    if (!storage.empty()) desktop.init_scripts.push_back(storage);
                                    desktop.init_scripts.push_back(kb::bench::kPaintProbeScript);
                                    return true;
                                }};
    std::vector<kb::framework::Plugin> plugins;
    plugins.push_back(std::move(probe));
    return kb::run_app(std::vector<std::string>(argv, argv + argc), std::move(plugins));
}
