// What analytics may ask of a query event. The wire decoder's QueryEvent provides it through
// QueryEventView; tests provide it with plain records.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/digest/tag.h"
#include "proto/mongo/query_event.h"

namespace qs::queryagent::filter {

class Event {
 public:
  using Timestamp = std::chrono::system_clock::time_point;
  // The raw request document and what full-text rendering elsewhere needs with it.
  struct Internal {
    std::span<const std::byte> bson;
    std::string_view collection;
    bool find = false;
    bool present = false;
  };

  virtual std::string_view Action() const = 0;
  virtual std::uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Database() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual std::chrono::nanoseconds Duration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual std::uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::chrono::nanoseconds LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual std::uint64_t QueryID() const = 0;
  virtual std::uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual std::span<const core::digest::Tag> Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual Timestamp GetTimestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual std::uint32_t Warnings() const = 0;
  virtual Internal GetInternal() const = 0;

 protected:
  ~Event() = default;
};

// A decoder's event seen through that interface; lives on the stack of the task reading it.
class QueryEventView final : public Event {
 public:
  explicit QueryEventView(const proto::mongo::QueryEvent& e) : e_(e) {}
  std::string_view Action() const override { return e_.Action(); }
  std::uint64_t AffectedRows() const override { return e_.AffectedRows(); }
  std::string_view ApplicationName() const override { return e_.ApplicationName(); }
  bool BadIndexFlag() const override { return e_.BadIndexFlag(); }
  std::string_view ConnectionId() const override { return e_.ConnectionId(); }
  std::string_view Database() const override { return e_.Database(); }
  std::string_view Digest() const override { return e_.Digest(); }
  bool DigestIsTruncated() const override { return e_.DigestIsTruncated(); }
  std::chrono::nanoseconds Duration() const override { return e_.Duration(); }
  std::string_view Error() const override { return e_.Error(); }
  std::uint64_t ExaminedRows() const override { return e_.ExaminedRows(); }
  bool IsBlacklisted() const override { return e_.IsBlacklisted(); }
  bool IsCursorOp() const override { return e_.IsCursorOp(); }
  std::chrono::nanoseconds LockTime() const override { return e_.LockTime(); }
  bool NoIndexFlag() const override { return e_.NoIndexFlag(); }
  std::string_view Origin() const override { return e_.Origin(); }
  std::uint64_t QueryID() const override { return e_.QueryID(); }
  std::uint64_t SentRows() const override { return e_.SentRows(); }
  bool SlowQueryFlag() const override { return e_.SlowQueryFlag(); }
  std::span<const core::digest::Tag> Tags() const override { return e_.Tags(); }
  std::string_view Text() const override { return e_.Text(); }
  bool TextIsEmpty() const override { return e_.TextIsEmpty(); }
  std::string_view TextEmptyReason() const override { return e_.TextEmptyReason(); }
  Timestamp GetTimestamp() const override { return e_.GetTimestamp(); }
  std::string_view User() const override { return e_.User(); }
  std::string_view Verb() const override { return e_.Verb(); }
  std::uint32_t Warnings() const override { return e_.Warnings(); }
  Internal GetInternal() const override {
    const auto in = e_.GetInternal();
    return Internal{in.bson, in.collection, in.find, in.present};
  }

 private:
  const proto::mongo::QueryEvent& e_;
};

}  // namespace qs::queryagent::filter
