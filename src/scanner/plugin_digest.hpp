#pragma once
// SHA-256 digests of plug-in files and bundle trees.
#include <string>

#include "platform/fs.hpp"
#include "platform/sha256.hpp"

namespace kb::scanner {

// Feeds a folder's tree: per folder the entries sorted by the bytes of their UTF-8 names,
// each name followed by its folder's tree or its content, with no separators, so the
// digest does not depend on the folder's own name.
IoResult<void> hash_folder_tree(const fs::Path& folder, Sha256& state);

// One file inside a bundle whose own digest is wanted too, taken from the same read.
struct ModuleDigest {
    fs::Path path;
    Sha256 state;
    bool fed = false;
};
// As above; the content of `module.path`, when the walk meets it, also feeds `module.state`.
IoResult<void> hash_folder_tree(const fs::Path& folder, Sha256& state, ModuleDigest& module);
// A file's digest, read in 64 KiB blocks (through links), or for a folder its tree digest, as
// hexadecimal text. A caller that has just read the path's metadata says which it is.
IoResult<std::string> hash_plugin_sha256(const fs::Path& path, bool is_file);
IoResult<std::string> hash_plugin_sha256(const fs::Path& path);

}  // namespace kb::scanner
