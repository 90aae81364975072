// The program with a probe of its page: the same start-up, plug-ins, dispatcher and embedded
// page as `kestrelbloom`, plus a script in the window that writes to the console what the
// window tests look for: the host's answer to a call, and every link the page is told of.
#include "lib/app_start.hpp"

namespace {

constexpr const char* kProbeScript = R"js((() => {
  const bridge = window.kestrelbloom;
  if (!bridge) return;
  const show = (urls) => {
    if (Array.isArray(urls) && urls.length > 0) console.info(`deep link: ${urls[urls.length - 1]}`);
  };
  bridge.invoke("greet", { name: "Kestrelbloom" }).then(
    (greeting) => console.info(`greet answered: ${greeting}`),
    (error) => console.info(`greet failed: ${error}`));
  bridge.listen("deep-link://new-url", (event) => show(event.payload))
    .then(() => bridge.invoke("plugin:deep-link|get_current"))
    .then(show, (error) => console.info(`deep link failed: ${error}`));
})();)js";

}  // namespace

int main(int argc, char** argv) {
    kb::framework::Plugin probe{"page-probe", [](kb::framework::Desktop& desktop) -> kb::Result<bool> {
                                    desktop.init_scripts.push_back(kProbeScript);
                                    return true;
                                }};
    std::vector<kb::framework::Plugin> plugins;
    plugins.push_back(std::move(probe));
    return kb::run_app(std::vector<std::string>(argv, argv + argc), std::move(plugins));
}
