// Stream reassembly and the connection table fed arbitrary segment sequences: several clients,
// both directions, SYN/FIN/RST, sequence jumps (around the 2^32 wrap too), retransmissions and
// overlaps. A decoder that frames messages and restores its saved positions checks that the
// buffers never change under it unannounced; any decoder failure is a finding, and so is any
// difference between segments handed to the decoder in place and segments copied first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/testutil/testutil.h"

namespace sniffer = qs::proto::tcp::sniffer;
using sniffer::testutil::FramingRecorder;
using sniffer::testutil::StreamRecord;

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// What the decoders saw, with segments handed to them in place or always copied first.
std::vector<std::unique_ptr<StreamRecord>> Replay(const std::uint8_t* data, std::size_t size, bool in_place) {
  Input in{data, size};
  auto records = std::make_shared<std::vector<std::unique_ptr<StreamRecord>>>();
  sniffer::SnifferSettings settings;
  settings.reassembly.streamLimit = 1 + in.Byte() % 16;
  settings.reassembly.inPlace = in_place;
  auto table = sniffer::TcpConnectionSniffer::New(nullptr, std::move(settings));
  table->SetupForTest("fuzz", {sniffer::Bind{qs::sys::ps::IP::V4(10, 0, 0, 5), 27017}}, [records] {
    records->push_back(std::make_unique<StreamRecord>());
    return std::make_unique<FramingRecorder>(records->back().get(), true);
  });
  if (!table->StartForTest(3)) return {};

  // Per client and direction: a sequence cursor; starting near the wrap when asked.
  const std::uint32_t base = (in.Byte() & 1) ? 0xFFFFFF00u : 1000u;
  std::uint32_t seq[4][2], ack[4][2];
  for (int c = 0; c < 4; ++c) {
    seq[c][0] = base + 100000u * static_cast<std::uint32_t>(c);
    seq[c][1] = base + 7000000u + static_cast<std::uint32_t>(c);
    ack[c][0] = seq[c][1];
    ack[c][1] = seq[c][0];
  }
  sniffer::testutil::Segment seg;
  qs::proto::pcap::pkt::TcpPacket p;
  while (in.n > 0) {
    const std::uint8_t op = in.Byte();
    const int client = (op >> 5) & 3;
    const int dir = op & 1;  // 0 request, 1 response
    const auto delta = static_cast<std::int16_t>(in.Byte() | in.Byte() << 8);
    const std::size_t len = in.Byte() % 80;
    std::string payload(len, '\0');
    // The first bytes of a payload often form a message length, so framing gets exercised.
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(in.Byte());
    std::uint16_t flags = 0x010;
    if (op & 0x02) flags |= 0x002;
    if (op & 0x04) flags |= 0x001;
    if ((op & 0x0c) == 0x0c) flags = 0x004;
    if (len > 0) flags |= 0x008;
    std::uint32_t& s = seq[client][dir];
    s += static_cast<std::uint32_t>(static_cast<std::int32_t>(delta) - 8);  // mostly small steps back and forth
    if (op & 0x10) ack[client][dir] = seq[client][1 - dir];
    seg = sniffer::testutil::Segment{dir == 0, s, ack[client][dir], std::move(payload), flags,
                                     static_cast<std::int64_t>(in.n)};
    s += static_cast<std::uint32_t>(len) + 8;
    // The packet refers to seg's bytes only for this call, as a capture buffer would.
    sniffer::testutil::Fill(seg, p, static_cast<std::uint16_t>(40000 + client));
    table->onPacket(p);
  }
  table->StopForTest();
  if (table->DecoderFailures() != 0) std::abort();
  return std::move(*records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto copied = Replay(data, size, false);
  const auto in_place = Replay(data, size, true);
  if (copied.size() != in_place.size()) std::abort();
  for (std::size_t i = 0; i < copied.size(); ++i) {
    const StreamRecord& a = *copied[i];
    const StreamRecord& b = *in_place[i];
    if (a.requestData != b.requestData || a.responseData != b.responseData || a.requestMsgs != b.requestMsgs ||
        a.responseMsgs != b.responseMsgs || a.lost != b.lost || a.corrupt != b.corrupt) {
      std::abort();
    }
  }
  return 0;
}
