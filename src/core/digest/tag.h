// Query tags: name/value pairs that applications put in their requests' comments, and the
// process-wide settings that decide how tags are split and which tag names are reported.
//
// The settings are written once during start-up (from "tag-delimiters", "tag-denylist" /
// "tag-blacklist" and "tag-allowlist") before any task runs, and only read afterwards, without
// locks.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qs::core::digest {

struct Tag {
  std::string name;
  std::string value;

  std::string String() const { return name + "=" + value; }
  friend auto operator<=>(const Tag&, const Tag&) = default;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// The "tag-delimiters" option: the first character separates a tag's name from its value, the
// second separates tags. Only a two-character text splits comment strings; an empty or a
// four-character text turns comment-string tagging off (comment documents still give tags).
class TagDelimiters {
 public:
  TagDelimiters() = default;
  // Empty stays empty; one character c becomes c followed by a space; two or four characters
  // are kept; any other length is refused with "invalid number of delimiters".
  std::expected<void, core::Error> Set(std::string_view text);
  const std::string& String() const { return text_; }

  // Whether comment strings are split at all, and the two characters when they are.
  bool Splits() const { return text_.size() == 2; }
  char NameValue() const { return text_[0]; }
  char BetweenTags() const { return text_[1]; }

 private:
  std::string text_ = "= ";
};

void SetTagDelimiters(const TagDelimiters& d);
const TagDelimiters& CurrentTagDelimiters();

// What the deny list switches off besides the tags themselves.
struct DenylistEffects {
  bool disable_db_metrics = false;      // "db" denied
  bool disable_user_metrics = false;    // "user" denied
  bool disable_caller_metrics = false;  // "origin" denied
};

// Installs the allow and deny lists of tag names (empty entries are ignored) and logs
// "Disabling 'db' query tag metrics" (and the same for 'user' and 'origin') for the denied
// names that turn whole metric families off; the caller applies the returned effects to
// "disable-db-metrics", "disable-user-metrics" and "disable-caller-metrics".
DenylistEffects InstallTagLists(std::span<const std::string> allow, std::span<const std::string> deny);

// Whether a query tag with this name is reported: with a non-empty allow list only the names
// in it pass (the allow list wins over the deny list); otherwise every name but the denied.
bool TagNameAllowed(std::string_view name);

}  // namespace qs::core::digest

template <>
struct std::hash<qs::core::digest::Tag> {
  size_t operator()(const qs::core::digest::Tag& t) const noexcept {
    const size_t a = std::hash<std::string>{}(t.name);
    const size_t b = std::hash<std::string>{}(t.value);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};
