// The capture-source interface a connection table drives, and its libpcap implementation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "proto/pcap/pcap.h"
#include "proto/pcap/stat/stat.h"

namespace qs::proto::pcap {

class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual std::int32_t Datalink() = 0;
  virtual std::expected<stat::Stat, Error> GetStats() = 0;
  virtual void LoopWithCallbackAllocless(int count, LoopCallback callback) = 0;
  virtual std::expected<std::uint32_t, Error> Setfilter(std::string_view filter) = 0;
  // See Pcap::SetFilterEndpoints; a source that does not filter itself ignores them.
  virtual void SetFilterEndpoints(std::vector<FilterEndpoint> endpoints) { (void)endpoints; }
};

// Presents one Pcap handle, which it owns, as a TcpPacketGenerator.
class LibpcapTcpPacketGenerator final : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<Pcap> pcap) : pcap_(std::move(pcap)) {}

  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  std::int32_t Datalink() override { return pcap_->Datalink(); }
  std::expected<stat::Stat, Error> GetStats() override { return pcap_->Getstats(); }
  void LoopWithCallbackAllocless(int count, LoopCallback callback) override {
    pcap_->LoopWithCallbackAllocless(count, std::move(callback));
  }
  std::expected<std::uint32_t, Error> Setfilter(std::string_view filter) override {
    return pcap_->Setfilter(filter);
  }

  void SetFilterEndpoints(std::vector<FilterEndpoint> endpoints) override {
    pcap_->SetFilterEndpoints(std::move(endpoints));
  }

  Pcap& pcap() { return *pcap_; }

 private:
  std::unique_ptr<Pcap> pcap_;
};

}  // namespace qs::proto::pcap
