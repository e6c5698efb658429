/*
 * Runs the connection table fed by the capture helper. It checks the helper executable if the
 * start-up check did not, builds the table from the shared table settings and the capture options,
 * and runs it until the helper's stream ends. It then returns the table's final statistics and
 * drop counters.
 */
#include "snifferagent/helper.h"

#include <algorithm>

#include "common/exitstatus.h"
#include "common/fatal.h"
#include "common/identity.h"
#include "log/log.h"
#include "proto/mongo/connection.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "qsdump/helper/helper.h"
#include "snifferagent/opts/options.h"
#include "snifferagent/privilege.h"

namespace qs::snifferagent {

namespace sniffer = proto::tcp::sniffer;

FileRunResult RunHelperTable(const std::string& binding, const CaptureSettings& cs,
                             sniffer::TcpConnectionHandlerFactory factory,
                             const core::Queue<sniffer::ConnectionState>& connection_states) {
  const opts::Options& o = opts::Get();
  // Reuses the executable the start-up check accepted. Only when there is none is o.pcap_helper
  // checked here, and a failure ends the process with the privileges exit status.
  auto exe = CheckedCaptureHelper();
  if (!exe) {
    auto checked = qsdump::helper::CheckExePermissions(o.pcap_helper, false);
    if (!checked) {
      common::Fatalf(common::kExitPrivileges, "pcap-helper %q invalid: %s", o.pcap_helper, checked.error().String());
    }
    exe = std::move(*checked);
  }

  sniffer::SnifferSettings settings = TableSettings(cs, connection_states);

  log::Printf("creating %s sniffer agent with capture helper: %s", common::Name, exe->Path());
  auto table = qsdump::helper::NewTcpDumpHelper(exe, binding, o.capture_buflen, o.capture_snaplen, cs.supportIPv6,
                                                static_cast<int>(o.vlan_level), static_cast<int>(o.vlan_id), true,
                                                static_cast<unsigned>(o.capture_subsampling), std::move(settings),
                                                std::move(factory));
  if (!table) log::Fatalf("error running helper: %s", table.error().String());

  // A Run error is only a warning, so the counters of a capture that ended early are still
  // collected and returned.
  if (auto r = (*table)->Run(cs.maxConn); !r) log::Warnf("capture through the helper ended early: %s", r.error().String());

  return TableRunResult(**table);
}

}  // namespace qs::snifferagent
