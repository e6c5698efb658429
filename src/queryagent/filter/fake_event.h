// For tests: a query event as a plain record, every field settable.
#pragma once

#include <string>
#include <vector>

#include "queryagent/filter/event.h"

namespace qs::queryagent::filter {

struct FakeEvent final : Event {
  std::string action = "query", applicationName, connectionId, database, digest, error, origin, text,
              textEmptyReason, user, verb;
  std::uint64_t affectedRows = 0, examinedRows = 0, sentRows = 0, queryID = 1;
  bool badIndex = false, noIndex = false, slow = false, blacklisted = false, cursorOp = false, digestTruncated = false;
  std::chrono::nanoseconds duration{0}, lockTime{0};
  std::vector<core::digest::Tag> tags;
  Timestamp timestamp{};
  std::uint32_t warnings = 0;
  std::string bson;
  bool internal = false;
  mutable int textChecks = 0;  // TextIsEmpty calls: with a real event each may walk the request

  std::string_view Action() const override { return action; }
  std::uint64_t AffectedRows() const override { return affectedRows; }
  std::string_view ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return badIndex; }
  std::string_view ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digestTruncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  std::uint64_t ExaminedRows() const override { return examinedRows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  std::chrono::nanoseconds LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  std::string_view Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return queryID; }
  std::uint64_t SentRows() const override { return sentRows; }
  bool SlowQueryFlag() const override { return slow; }
  std::span<const core::digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  bool TextIsEmpty() const override {
    ++textChecks;
    return text.empty();
  }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  Timestamp GetTimestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return warnings; }
  Internal GetInternal() const override {
    return Internal{std::as_bytes(std::span(bson)), {}, false, internal};
  }
};

}  // namespace qs::queryagent::filter
