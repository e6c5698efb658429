#include "core/digest/tag.h"

#include <set>

#include "log/log.h"

namespace qs::core::digest {

namespace {

TagDelimiters delimiters;

struct NameLists {
  std::set<std::string, std::less<>> allow;
  std::set<std::string, std::less<>> deny;
};
NameLists lists;

}  // namespace

std::expected<void, core::Error> TagDelimiters::Set(std::string_view text) {
  switch (text.size()) {
    case 0:
      text_.clear();
      return {};
    case 1:
      text_ = std::string(text) + " ";
      return {};
    case 2:
    case 4:
      text_ = std::string(text);
      return {};
    default:
      return std::unexpected(core::Error("invalid number of delimiters"));
  }
}

void SetTagDelimiters(const TagDelimiters& d) { delimiters = d; }
const TagDelimiters& CurrentTagDelimiters() { return delimiters; }

DenylistEffects InstallTagLists(std::span<const std::string> allow, std::span<const std::string> deny) {
  NameLists l;
  for (const auto& a : allow) {
    if (!a.empty()) l.allow.insert(a);
  }
  for (const auto& d : deny) {
    if (!d.empty()) l.deny.insert(d);
  }
  DenylistEffects fx;
  if (l.deny.contains("db")) {
    log::Printf("Disabling 'db' query tag metrics");
    fx.disable_db_metrics = true;
  }
  if (l.deny.contains("user")) {
    log::Printf("Disabling 'user' query tag metrics");
    fx.disable_user_metrics = true;
  }
  if (l.deny.contains("origin")) {
    log::Printf("Disabling 'origin' query tag metrics");
    fx.disable_caller_metrics = true;
  }
  lists = std::move(l);
  return fx;
}

bool TagNameAllowed(std::string_view name) {
  if (!lists.allow.empty()) return lists.allow.contains(name);
  return !lists.deny.contains(name);
}

}  // namespace qs::core::digest
