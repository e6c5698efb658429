// Digesting rules that make query families comparable: the identifier digest, the digest length
// limit, and the 64-bit query id taken from the final digest text.
//
// Settings are process-wide, filled once at start-up by Configure (from "digest-pfx-collapse"
// and "max-digest-length") before any task runs, and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::proto::mongo::mongodigest {

inline constexpr int64_t kDefaultMaxDigestLength = 2048;
inline constexpr int64_t kMaxDigestLengthCeiling = 65000;

struct Settings {
  // "digest-pfx-collapse" as configured. Each entry must end in one of "$-.:_"; empty entries
  // are skipped, other entries are dropped with the warning "invalid collapsible prefix in %v".
  std::vector<std::string> collapse_prefixes;
  // "max-digest-length"; values <= 0 or above 65000 mean 65000.
  int64_t max_digest_length = kDefaultMaxDigestLength;
};

void Configure(const Settings& settings);
// Changes with every Configure: what was derived from the settings before is stale.
uint64_t SettingsGeneration();

// The digest length limit L, in bytes.
size_t MaxDigestLength();
// The accepted collapse prefixes, in configured order.
std::span<const std::string> CollapsePrefixes();

// The digest of one identifier (field, collection, command or tag name): letters lower-cased,
// hexadecimal-looking words after a separator ("_-:$.") and numbers replaced by "?", and
// everything after the first character that is neither letter nor separator dropped:
// "Users" -> "users", "$db" -> "$?", "items.0.price" -> "items.?.price", "first name" ->
// "first?". Never longer than its input.
std::string DigestString(std::string_view s);
// Writes the digest of s to out, which has room for s.size() bytes; returns its length.
size_t DigestStringTo(std::string_view s, char* out);
// Appends the digest of s to buf.
void AppendDigestString(std::string& buf, std::string_view s);

// Cuts text built outside ParseBSON to L bytes; true when it was longer.
bool CutToMaxDigestLength(std::string& text);

// The first 8 bytes of the MD5 of the digest text, read big-endian.
uint64_t QueryID(std::string_view digest_text);
// The id as 16 lower-case hexadecimal digits.
std::string QueryIDString(uint64_t id);

}  // namespace qs::proto::mongo::mongodigest
