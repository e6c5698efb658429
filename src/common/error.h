// Error values: an operation that can fail returns std::expected<T, Error>. An Error is a text
// (what went wrong, often wrapping a cause's text) plus a kind for the few sentinels callers test
// for, such as the end of input.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qs::common {

class Error {
 public:
  enum class Kind { kGeneric, kEof };

  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // The end-of-input sentinel; its text is "EOF".
  static Error Eof() { return Error(Kind::kEof, "EOF"); }

  bool IsEof() const { return kind_ == Kind::kEof; }
  Kind kind() const { return kind_; }
  const std::string& String() const { return text_; }

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }

 private:
  Kind kind_ = Kind::kGeneric;
  std::string text_;
};

}  // namespace qs::common
