// Finding an installed package's entry file under node_modules (also in the
// pnpm layout) from a start directory upwards.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kelp::runtime {

// Package name -> "file://" URL text of its entry file, for bare names.
class PackageCache {
 public:
  std::optional<std::string> find(std::string_view name) const;
  void insert(std::string_view name, std::string url);
  // The first cached URL text that `text` contains.
  std::optional<std::string> first_contained_in(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// The fields of a package.json that entry files are chosen by.
struct PackageJson {
  std::optional<std::string> module;
  std::optional<json::Value> exports;
  std::optional<std::string> main;
};

// None when the file is missing or not valid JSON.
std::optional<PackageJson> read_package_json(const std::filesystem::path& dir);

// The entry file's URL text for a bare specifier ("pkg", "@scope/pkg",
// "pkg/sub/path"), searched from `start`; bare names are cached.
std::optional<std::string> resolve_node_package(PackageCache& cache, const std::filesystem::path& start,
                                                std::string_view specifier);

std::optional<std::filesystem::path> find_package_dir(const std::filesystem::path& start, std::string_view name);

// `subpath` begins with "/".
std::optional<std::string> resolve_package_subpath(const std::filesystem::path& start, std::string_view name,
                                                   std::string_view subpath);

std::optional<std::string> resolve_export_target(const json::Value& target, const std::filesystem::path& dir);

}  // namespace kelp::runtime
