// Whether this process may capture, and through what: itself (root, an elevated administrator,
// or a capture file that needs no privilege), or the capture helper named by "pcap-helper".
#pragma once

#include <memory>

#include "qsdump/helper/exe.h"
#include "snifferagent/opts/options.h"

namespace qs::snifferagent {

// The start-up check of the capture privilege. With "dump-file" set or elevated privileges,
// "pcap-helper" is cleared. Otherwise a "pcap-helper" must pass the relaxed executable check
// (failure: status 9, "pcap-helper %q invalid: %s"); without one the process ends with status 9
// and "need to run as root / elevated admin". The checked helper is kept open for
// CheckedCaptureHelper.
void CheckCapturePrivilege(opts::Options& o);

// The helper executable the check above accepted (its descriptor is what gets started); null when
// no helper was checked.
std::shared_ptr<const qsdump::helper::CheckedExe> CheckedCaptureHelper();

}  // namespace qs::snifferagent
