// Native ops of Web Storage. Local storage lives in
// "<dir>/localstorage.sqlite3", where <dir> is the extension's storage
// directory or, when none is set, ".kelp_data" under the working directory;
// session storage lives in memory for the runtime instance.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "runtime/core/extension.h"

namespace kelp::runtime::ext {

inline constexpr const char* kDefaultWebStorageDir = ".kelp_data";
inline constexpr const char* kLocalStorageFile = "localstorage.sqlite3";

// The local storage file for a configured directory (or the default one).
std::filesystem::path local_storage_path(const std::optional<std::filesystem::path>& dir);

// The storage directory the extension was built with.
struct WebStorageDir {
  std::optional<std::filesystem::path> dir;
};

std::vector<OpDecl> webstorage_ops();

// "kelp_webstorage": webstorage.js, the ops, and a WebStorageDir of `dir`.
Extension webstorage_extension(std::optional<std::filesystem::path> dir);

}  // namespace kelp::runtime::ext
