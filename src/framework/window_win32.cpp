// The Windows window (WebView2) is not built: its SDK comes only from NuGet. `create` refuses, so
// no Window exists on Windows and the members below are never reached; they keep the program's
// modes without a window linking as on Linux.
#include "framework/window.hpp"

namespace kb::framework {

struct Window::Impl {
    std::string label;
};

Result<std::unique_ptr<Window>> Window::create(WindowOptions, Bridge&) {
    return fail("this build for Windows has no window (the WebView2 window is not part of it)");
}

Window::Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const { return impl_->label; }
void* Window::native_handle() const { return nullptr; }
void Window::show() {}
void Window::close() {}
void Window::on_closed(std::function<void()>) {}

Status Window::unminimize() { return fail("The window is not part of this build."); }
Status Window::set_focus() { return fail("The window is not part of this build."); }
void Window::toggle_maximize() {}

std::string Window::title() const { return {}; }
bool Window::is_minimized() const { return false; }
bool Window::is_maximized() const { return false; }
bool Window::is_focused() const { return false; }
bool Window::is_visible() const { return false; }
double Window::scale_factor() const { return 1.0; }
WindowSize Window::inner_size() const { return {}; }
WindowSize Window::outer_size() const { return {}; }

void Window::listen(std::string, std::uint64_t) {}
void Window::unlisten(std::string_view, std::uint64_t) {}
void Window::emit(std::string, nlohmann::json) {}

}  // namespace kb::framework
