/*
 * The constructor and the destructor share one helper, which deletes a key under HKEY_CURRENT_USER
 * on Windows and does nothing elsewhere.
 */
#include "support/scoped_registry.hpp"

#ifdef _WIN32
#include <windows.h>

#include <stdexcept>

#include "platform/win32_text.hpp"
#endif

#include <utility>

namespace kb::test {

namespace {

// The results of both deletions are ignored, so a key that is already gone is no error.
void remove_key([[maybe_unused]] const std::string& key) {
#ifdef _WIN32
    auto wide = win32::wide_from_utf8(key);
    if (!wide) throw std::runtime_error("not UTF-8: " + key);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, wide->c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, wide->c_str());
#endif
}

}  // namespace

ScopedEmptyRegistryKey::ScopedEmptyRegistryKey(std::string key) : key_(std::move(key)) { remove_key(key_); }

ScopedEmptyRegistryKey::~ScopedEmptyRegistryKey() { remove_key(key_); }

}  // namespace kb::test
