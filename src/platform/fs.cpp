// The file seam's calls that are made of its other calls, the same on every system.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"

namespace kb::fs {

namespace {

// Guards the pointer only, not the running of the hook: file calls share it, set_fault_hook takes
// it alone.
std::shared_mutex g_hook_mutex;
std::shared_ptr<FaultHook> g_hook;  // test seam only; empty in the program

}  // namespace

// An empty hook is stored as null, which injected_fault reads as nothing installed. A call that
// has already copied the old hook may still run it after this returns.
void set_fault_hook(FaultHook hook) {
    auto installed = hook ? std::make_shared<FaultHook>(std::move(hook)) : nullptr;
    std::unique_lock lock(g_hook_mutex);
    g_hook = std::move(installed);
}

std::optional<IoError> detail::injected_fault(FileOp op, const Path& path) {
    // This copy keeps the hook alive if another thread replaces it during the call.
    std::shared_ptr<FaultHook> hook;
    {
        std::shared_lock lock(g_hook_mutex);
        hook = g_hook;
    }
    if (!hook) return std::nullopt;
    // Called outside the lock, so a hook may use the file seam itself.
    return (*hook)(op, path);
}

// A short read is not the end, only a read of 0 is: 10 bytes left and a buffer of 16 give 10.
IoResult<std::size_t> File::read_full(std::span<std::byte> buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        auto n = read(buffer.subspan(total));
        if (!n) return io_fail(n.error());
        if (*n == 0) break;
        total += *n;
    }
    return total;
}

IoResult<void> File::write_all(std::string_view data) {
    return write_all(std::as_bytes(std::span(data.data(), data.size())));
}

// Each folder's frame is met twice: first to list it, then, once everything pushed above it is
// gone, to remove it empty. The first failure stops the work and leaves the rest in place.
IoResult<void> remove_all(const Path& path) {
    // Depth-first with an explicit stack, so deep trees cannot overflow the call stack.
    struct Frame {
        Path folder;
        bool expanded;
    };
    auto top = kb::fs::symlink_status(path);
    if (!top) return io_fail(top.error());
    if (!top->is_directory()) return kb::fs::remove_file(path);
    std::vector<Frame> stack{{path, false}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.expanded) {
            Path folder = frame.folder;
            stack.pop_back();
            if (auto removed = kb::fs::remove_dir(folder); !removed) return removed;
            continue;
        }
        frame.expanded = true;
        // Copied because push_back below may move the frames and leave the reference dangling.
        Path folder = frame.folder;
        auto entries = kb::fs::list_dir(folder);
        if (!entries) return io_fail(entries.error());
        for (const auto& entry : *entries) {
            Path child = folder / name_path(entry.name);
            if (entry.type == FileType::Directory) {
                stack.push_back(Frame{child, false});
            } else if (auto removed = kb::fs::remove_file(child); !removed) {
                return removed;
            }
        }
    }
    return {};
}

IoResult<std::string> read_to_string(const Path& path) {
    auto file = kb::fs::open_read(path);
    if (!file) return io_fail(file.error());
    std::string text;
    std::byte buffer[65536];
    for (;;) {
        auto n = file->read(buffer);
        if (!n) return io_fail(n.error());
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(buffer), *n);
    }
    return text;
}

}  // namespace kb::fs
