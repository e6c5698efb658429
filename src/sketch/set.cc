#include "sketch/set.h"

#include <lzma.h>

#include <algorithm>

namespace qs::sketch {

std::uint64_t Crc64(std::string_view bytes, std::uint64_t before) {
  return lzma_crc64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), before);
}

namespace {
template <class Cell>
std::size_t Layout(const std::array<std::uint32_t, kRows>& sizes, std::array<std::size_t, kRows>& offsets) {
  std::size_t total = 0;
  for (int i = 0; i < kRows; ++i) {
    offsets[i] = total;
    total += sizes[i];
  }
  return total;
}

void Count(std::uint8_t status, std::uint32_t& lower, std::uint32_t& upper) {
  if (status == kNeverSeen) {
    ++lower;
    ++upper;
  } else if (status == kPerhapsSeen) {
    ++upper;
  }
}
}  // namespace

namespace set {

std::expected<Sketch, core::Error> Sketch::New(std::uint64_t n) {
  auto sizes = RowSizes(n);
  if (!sizes) return std::unexpected(sizes.error());
  return Sketch(*sizes);
}

Sketch::Sketch(const std::array<std::uint32_t, kRows>& sizes)
    : sizes_(sizes), mods_(Moduli(sizes)), capacity_(CapacityOf(sizes)) {
  s_ = Cells<std::uint32_t>(Layout<std::uint32_t>(sizes_, offsets_));
}

std::uint8_t Sketch::Update(std::uint64_t key) {
  Recent& recent = recent_[key % recent_.size()];
  if (recent.valid && recent.key == key && recent.changes == changes_) return kDefinitelySeen;
  std::uint32_t f = static_cast<std::uint32_t>(key);
  if (f == 0) f = static_cast<std::uint32_t>(key >> 32);
  if (f == 0) f = 0x89A50209;
  std::uint8_t status = kPerhapsSeen;
  bool changed = false;
  for (int i = 0; i < kRows; ++i) {
    std::uint32_t& c = s_[offsets_[i] + mods_[i].Of(key)];
    if (status != kNeverSeen) {
      if (c == 0) {
        status = kNeverSeen;
      } else if (c == f) {
        status = kDefinitelySeen;
      }
    }
    changed = changed || c != f;
    c = f;
  }
  if (changed) ++changes_;
  recent = {key, changes_, true};
  Count(status, used_lower_, used_upper_);
  return status;
}

}  // namespace set

namespace setbyte {
std::expected<Sketch, core::Error> Sketch::New(std::uint64_t n) {
  auto s = set::Sketch::New(n);
  if (!s) return std::unexpected(s.error());
  return Sketch(std::move(*s));
}
}  // namespace setbyte

namespace lastseen32p {

std::expected<Sketch, core::Error> Sketch::New(std::uint64_t n) {
  auto sizes = RowSizes(n);
  if (!sizes) return std::unexpected(sizes.error());
  return Sketch(*sizes);
}

Sketch::Sketch(const std::array<std::uint32_t, kRows>& sizes)
    : sizes_(sizes), mods_(Moduli(sizes)), capacity_(CapacityOf(sizes)) {
  s_ = Cells<std::uint64_t>(Layout<std::uint64_t>(sizes_, offsets_));
}

Sketch::Answer Sketch::LookupAndUpdate(std::uint64_t key, std::uint32_t t) {
  if (first_value_ == 0) {
    first_value_ = last_value_ = t == 0 ? 1 : t;
  } else if (t >= last_value_) {
    last_value_ = t;
  }
  Recent& recent = recent_[key % recent_.size()];
  if (recent.valid && recent.key == key && recent.changes == changes_ && recent.time == last_value_) {
    return Answer{last_value_, kDefinitelySeen};
  }
  const auto fp = static_cast<std::uint32_t>(key);
  const std::uint64_t cell = (std::uint64_t{last_value_} << 32) | fp;
  bool changed = false;
  Answer a{UINT32_MAX, kPerhapsSeen};
  for (int i = 0; i < kRows; ++i) {
    std::uint64_t& c = s_[offsets_[i] + mods_[i].Of(key)];
    if (a.status != kNeverSeen) {
      if (c == 0) {
        a.status = kNeverSeen;
        a.last = 0;
      } else if (a.status == kPerhapsSeen) {
        if (static_cast<std::uint32_t>(c) == fp) {
          a.status = kDefinitelySeen;
          a.last = static_cast<std::uint32_t>(c >> 32);
        } else {
          a.last = std::min(a.last, static_cast<std::uint32_t>(c >> 32));
        }
      }
    }
    changed = changed || c != cell;
    c = cell;
  }
  if (changed) ++changes_;
  recent = {key, changes_, last_value_, true};
  Count(a.status, used_lower_, used_upper_);
  return a;
}

}  // namespace lastseen32p

}  // namespace qs::sketch
