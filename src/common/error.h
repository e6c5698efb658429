// The error type lives in the runtime layer (core/error.h); this name stays for the components that
// still spell it common::Error.
#pragma once

#include "core/error.h"

namespace qs::common {

using Error = core::Error;

}  // namespace qs::common
