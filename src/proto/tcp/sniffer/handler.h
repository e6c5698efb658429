// What a protocol decoder sees of a tracked TCP connection: the decoder interface, its answers,
// and the connection events a table reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qs::proto::tcp::sniffer {

class TcpReader;

// Capture time of a packet; the zero value (time_point{}) means "no particular time".
using Timestamp = std::chrono::system_clock::time_point;

// A decoder's answer to OnRequest / OnResponse.
enum DecoderResponse : std::uint8_t {
  DecoderNeedMore = 0,  // the data ends inside a message: keep it, deliver it again with more
  DecoderDone = 1,      // everything delivered was consumed
  DecoderStop = 2,      // not this protocol (e.g. TLS): stop decoding the connection for good
};

// One decoder per tracked connection. Calls for one connection never overlap.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // Client-to-server data is readable through reader (positioned at the start of the buffered
  // stream); ts is the capture time of the relevant packet. reader == nullptr: the request
  // stream ended there (what was buffered could not be delivered whole).
  virtual DecoderResponse OnRequest(Timestamp ts, TcpReader* reader) = 0;
  // The same for server-to-client data. reader == nullptr: the response is over.
  virtual DecoderResponse OnResponse(Timestamp ts, TcpReader* reader) = 0;
  // The exchange in progress is abandoned; per-connection knowledge stays.
  virtual void OnReset() = 0;
  // The connection starts over or ends: drop everything.
  virtual void OnClear() = 0;
};

using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

// Connection events a table sends on its ConnectionEvent output.
enum ConnectionState : std::uint8_t {
  ConnOpenSyn = 1,       // created by a client SYN
  ConnOpenNoSyn = 2,     // created by any other packet
  ConnOpenHint = 3,      // reserved
  ConnCloseFin = 4,      // FIN (also FIN together with RST)
  ConnCloseRst = 5,      // RST without FIN
  ConnCloseLru = 6,      // evicted as least recently used
  ConnCloseHint = 7,     // reserved
  ConnCloseDecoder = 8,  // reserved
  ConnEncrypted = 9,     // the decoder answered DecoderStop
};

// How a table processes its connections ("capture-mode").
enum CapSyncMode : std::uint8_t {
  CapSyncModeSync = 0,   // inline on the capture task
  CapSyncModeAsync = 1,  // each connection on a worker from its first packet
  CapSyncModeAuto = 2,   // a connection moves to a worker at its first incomplete message
};

// "sync", "async", "auto"; "" for other values.
std::string_view CapSyncModeName(CapSyncMode m);

}  // namespace qs::proto::tcp::sniffer
