// Small helpers over raw bytes shared by the wire-protocol decoders.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "core/error.h"

namespace qs::bitutils {

// GetCSlice returns the bytes of b before its first zero byte, as a view into b's storage
// (a C string inside a message). Without a zero byte the string is unterminated and the
// answer is the end-of-input error.
std::expected<std::span<const std::byte>, core::Error> GetCSlice(std::span<const std::byte> b);

}  // namespace qs::bitutils
