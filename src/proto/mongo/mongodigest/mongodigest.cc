#include "proto/mongo/mongodigest/mongodigest.h"

// The one-shot MD5 works on a context on the stack; the EVP interface would obtain a context
// from the heap on every call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <atomic>
#include <cstring>

#include "log/log.h"

namespace qs::proto::mongo::mongodigest {

namespace {

struct State {
  std::vector<std::string> prefixes;
  size_t max_length = kDefaultMaxDigestLength;
};
State state;
std::atomic<uint64_t> generation{0};

bool IsSeparator(char c) { return c == '_' || c == '-' || c == ':' || c == '$' || c == '.'; }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether out[0, n) ends with a collapse prefix.
bool EndsWithPrefix(const char* out, size_t n) {
  for (const std::string& p : state.prefixes) {
    if (p.size() <= n && std::string_view(out + n - p.size(), p.size()) == p) return true;
  }
  return false;
}

}  // namespace

void Configure(const Settings& settings) {
  State s;
  bool rejected = false;
  for (const std::string& p : settings.collapse_prefixes) {
    if (p.empty()) continue;
    if (IsSeparator(p.back())) {
      s.prefixes.push_back(p);
    } else {
      rejected = true;
    }
  }
  if (rejected) log::Warnf("invalid collapsible prefix in %v", settings.collapse_prefixes);
  const int64_t l = settings.max_digest_length;
  s.max_length = static_cast<size_t>(l <= 0 || l > kMaxDigestLengthCeiling ? kMaxDigestLengthCeiling : l);
  state = std::move(s);
  generation.fetch_add(1, std::memory_order_relaxed);
}

uint64_t SettingsGeneration() { return generation.load(std::memory_order_relaxed); }

size_t MaxDigestLength() { return state.max_length; }
std::span<const std::string> CollapsePrefixes() { return state.prefixes; }

size_t DigestStringTo(std::string_view s, char* out) {
  const size_t n = s.size();
  const bool collapse = !state.prefixes.empty();
  size_t w = 0;
  bool after_sep = false;
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (after_sep) {
      if (IsSeparator(c)) {
        out[w++] = c;
        if (collapse && i + 1 < n && EndsWithPrefix(out, w)) {
          out[w++] = '?';
          return w;
        }
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && IsHex(s[j])) ++j;
      if (j > i && (j == n || !IsLetter(s[j]))) {
        out[w++] = '?';
        after_sep = j < n && IsSeparator(s[j]);
        i = j;
        continue;
      }
      // Not a hexadecimal word (empty, or the start of a word such as "coll"): c is read as
      // an ordinary character below.
    }
    if (c >= 'a' && c <= 'z') {
      // Most names are plain lower-case words: the whole run is copied without the other tests.
      size_t j = i;
      do {
        out[w++] = s[j++];
      } while (j < n && s[j] >= 'a' && s[j] <= 'z');
      after_sep = false;
      i = j;
      continue;
    } else if (c >= 'A' && c <= 'Z') {
      out[w++] = static_cast<char>(c - 'A' + 'a');
      after_sep = false;
    } else if (IsSeparator(c)) {
      out[w++] = c;
      if (collapse && i + 1 < n && EndsWithPrefix(out, w)) {
        out[w++] = '?';
        return w;
      }
      // A leading "_" (as in _id) does not start a hexadecimal word.
      after_sep = !(w == 1 && c == '_');
    } else {
      if (w == 0 || out[w - 1] != '?') out[w++] = '?';
      return w;
    }
    ++i;
  }
  return w;
}

std::string DigestString(std::string_view s) {
  std::string out(s.size(), '\0');
  out.resize(DigestStringTo(s, out.data()));
  return out;
}

void AppendDigestString(std::string& buf, std::string_view s) {
  const size_t at = buf.size();
  buf.resize(at + s.size());
  buf.resize(at + DigestStringTo(s, buf.data() + at));
}

bool CutToMaxDigestLength(std::string& text) {
  if (text.size() <= state.max_length) return false;
  text.resize(state.max_length);
  return true;
}

namespace {

uint64_t Md5Prefix(std::string_view digest_text) {
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(digest_text.data()), digest_text.size(), md);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | md[i];
  return id;
}

// Digest texts repeat (one per query family), so each thread remembers the ids of the texts it
// hashed last: a direct-mapped table indexed by a cheap hash of the text and confirmed by
// comparing the whole text, which costs a fraction of an MD5. Long texts are not kept, so the
// table holds at most kSlots * kMaxKept bytes per thread.
class IdCache {
 public:
  uint64_t Get(std::string_view text) {
    if (text.size() > kMaxKept) return Md5Prefix(text);
    Slot& s = slots_[Hash(text) & (kSlots - 1)];
    if (s.valid && s.text == text) return s.id;
    s.id = Md5Prefix(text);
    s.text.assign(text);
    s.valid = true;
    return s.id;
  }

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kMaxKept = 512;
  struct Slot {
    std::string text;
    uint64_t id = 0;
    bool valid = false;
  };

  static uint64_t Hash(std::string_view t) {
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
    uint64_t h = t.size() * kMul;
    size_t i = 0;
    for (; i + 8 <= t.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    // The last bytes: the final eight, overlapping what was hashed already (a copy of a variable
    // length into a word costs a call and a stalled load).
    uint64_t w = 0;
    if (t.size() >= 8) {
      std::memcpy(&w, t.data() + t.size() - 8, 8);
    } else {
      for (size_t k = 0; k < t.size(); ++k) w = w << 8 | static_cast<unsigned char>(t[k]);
    }
    h = (h ^ w) * kMul;
    return h ^ (h >> 32);
  }

  Slot slots_[kSlots];
};

}  // namespace

uint64_t QueryID(std::string_view digest_text) {
  thread_local IdCache cache;
  return cache.Get(digest_text);
}

std::string QueryIDString(uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) s[static_cast<size_t>(i)] = kHex[id & 15];
  return s;
}

}  // namespace qs::proto::mongo::mongodigest
