// The open and save dialogs belong to the window, which the Windows build leaves out: the plug-in
// registers no commands, so the program's modes without a window start as on Linux.
#include "framework/desktop.hpp"

namespace kb::framework {

Plugin dialog_plugin() {
    return {"dialog", [](Desktop&) -> Result<bool> { return true; }};
}

}  // namespace kb::framework
