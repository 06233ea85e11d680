/*
 * Reads a file in binary mode, so line endings stay as stored, and gives nothing when opening,
 * reading or the UTF-8 check fails.
 */
#include "util/file_text.h"

#include <fstream>
#include <sstream>

#include "util/utf8.h"

namespace kelp {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = std::move(text).str();
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

}  // namespace kelp
