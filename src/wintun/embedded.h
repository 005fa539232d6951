// The adapter library's image that the packager gave the build
// (-DVESPERLIN_WINTUN_DLL=PATH); empty when none was given.
#pragma once

#include <cstdint>
#include <span>

namespace wintun {

std::span<const std::uint8_t> EmbeddedImage();

}  // namespace wintun
