#pragma once
// The file seam's fault hook for the length of a test scope.
#include <utility>

#include "platform/fs.hpp"

namespace kb::test {

// Installs the hook and removes it again when the scope ends, whatever happens.
class FaultHookGuard {
public:
    explicit FaultHookGuard(fs::FaultHook hook) { fs::set_fault_hook(std::move(hook)); }
    ~FaultHookGuard() { fs::set_fault_hook({}); }
    FaultHookGuard(const FaultHookGuard&) = delete;
    FaultHookGuard& operator=(const FaultHookGuard&) = delete;
};

}  // namespace kb::test
