// Error values: an operation that can fail returns std::expected<T, Error>. An Error is a text
// (what went wrong, often wrapping a cause's text) plus a kind for the cases callers act on, such
// as the end of input. Callers decide on the kind, never on the words: the text is for people and
// may be reworded or wrapped, the kind survives both.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qs::core {

class Error {
 public:
  enum class Kind {
    kGeneric,
    kEof,
    // The operation needs something this system or build does not offer (a socket type, say);
    // trying again will not help.
    kUnsupported,
    // A name looked up in a registry (an option, a setting) is not registered there.
    kUnknownName,
    // A packet filter names a protocol the filter compiler does not know.
    kFilterUnknownProtocol,
  };

  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // The end-of-input sentinel; its text is "EOF".
  static Error Eof() { return Error(Kind::kEof, "EOF"); }

  bool IsEof() const { return kind_ == Kind::kEof; }
  Kind kind() const { return kind_; }
  const std::string& String() const { return text_; }

  // The same kind with more context in front of the text, for callers that wrap a cause.
  Error Wrapped(std::string text) const { return Error(kind_, std::move(text)); }

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }

 private:
  Kind kind_ = Kind::kGeneric;
  std::string text_;
};

}  // namespace qs::core
