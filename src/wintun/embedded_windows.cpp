/*
 * Gives the adapter library's image as a view of the embedded bytes, without copying them, or an
 * empty span when the build has none.
 */
#include <map>
#include <string_view>

#include "wintun/embedded.h"

namespace wintun {

#ifdef VESPERLIN_WINTUN_EMBEDDED
// Generated from the packager's file by cmake/EmbedFiles.cmake.
const std::map<std::string_view, std::string_view>& embeddedFiles();

std::span<const std::uint8_t> EmbeddedImage() {
  const auto& files = embeddedFiles();
  if (files.empty()) return {};
  // Only the first entry by key is used.
  std::string_view b = files.begin()->second;
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}
#else
std::span<const std::uint8_t> EmbeddedImage() {
  return {};
}
#endif

}  // namespace wintun
