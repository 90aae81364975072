// The window tests run the desktop toolkit in their own process too; its lifetime allocations
// are not the program's leaks.
#include "window/desktop_session.hpp"

extern "C" const char* __lsan_default_suppressions() { return kb::test::kToolkitLeakSuppressions; }
