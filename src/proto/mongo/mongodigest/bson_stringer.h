// The full text of a request as shown to users (the sample text), rendered from the request's
// own BSON only when somebody asks for it:
//
//   users.find({"filter":[{"age":[{"$gt":30}]}]},{"limit":10})
//
// A document is shown as a bracketed list of one-member objects, so order and duplicate keys
// survive; the top level appears without its brackets after the command's head.
//
// Credentials never reach the text: authentication and user-management commands are withheld
// whole (with kCredentialsWithheld as the reason), and values of fields named "pwd" are
// replaced wherever they appear.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bson.h"

namespace qs::proto::mongo::mongodigest {

// Why a request has no text although it had a document.
inline constexpr std::string_view kCredentialsWithheld = "credentials-withheld";

class BsonStringer {
 public:
  BsonStringer() = default;
  // The element lists point into storage_, so a copy would point into the wrong bytes.
  BsonStringer(const BsonStringer&) = delete;
  BsonStringer& operator=(const BsonStringer&) = delete;
  BsonStringer(BsonStringer&&) = default;
  BsonStringer& operator=(BsonStringer&&) = default;

  // From the raw bytes of the request document (BsonBin), decoded when rendered. The bytes
  // are copied.
  static BsonStringer FromBytes(std::span<const std::byte> bson_bin, std::string_view collection,
                                std::string_view wrapped, bool find);
  // As FromBytes, without the copy: the bytes must stay alive and unchanged as long as the
  // stringer (and any text rendered from it lazily) may read them.
  static BsonStringer ViewOf(std::span<const std::byte> bson_bin, std::string_view collection,
                             std::string_view wrapped, bool find);
  // The same, made where it is to live (an event's text is made per request: a temporary
  // moved into place costs as much again as making it).
  struct View {};
  BsonStringer(View, std::span<const std::byte> bson_bin, std::string_view collection, std::string_view wrapped,
               bool find)
      : bson_bin_(bson_bin), collection_(collection), wrapped_(wrapped), find_(find) {}
  // From an already decoded element list (BsonD) whose elements all lie within region, plus
  // optionally the raw document bytes (bson_bin, also within region or empty). region is copied
  // once and the elements are re-pointed into the copy; elements outside region are left out.
  static BsonStringer FromElements(std::span<const std::byte> region, std::span<const bson::Element> bson_d,
                                   std::span<const std::byte> bson_bin, std::string_view collection,
                                   std::string_view wrapped, bool find);

  struct Rendered {
    std::string text;
    std::string_view empty_reason;  // set when the text is withheld
  };
  Rendered Render() const;
  // Whether Render would answer an empty text, found without rendering (and without its log
  // lines): every event is asked, few are ever rendered.
  bool RendersEmpty() const;
  // The text, or empty on a decoding or encoding failure (after a log line) or when withheld.
  std::string String() const { return Render().text; }

  // Collection and wrapped key are known only once the request is digested, while the list must
  // be captured before digesting reorders it: they can be filled in afterwards.
  void SetNames(std::string_view collection, std::string_view wrapped) {
    collection_ = collection;
    wrapped_ = wrapped;
  }

  std::span<const bson::Element> bson_d() const { return bson_d_; }
  std::span<const std::byte> bson_bin() const { return bson_bin_; }
  const std::string& collection() const { return collection_; }
  const std::string& wrapped() const { return wrapped_; }
  bool find() const { return find_; }

 private:
  std::vector<std::byte> storage_;
  std::vector<bson::Element> bson_d_;
  std::span<const std::byte> bson_bin_;
  std::string collection_;
  std::string wrapped_;
  bool find_ = false;
};

// The event's text, rendered by whichever task asks first and then shared: safe for several
// tasks at once. The stringer itself is never changed, so its bytes stay readable meanwhile.
class LazyQueryText {
 public:
  LazyQueryText() = default;
  explicit LazyQueryText(BsonStringer s) : stringer_(std::move(s)) {}
  // A view of the request document (see BsonStringer::ViewOf), made in place.
  LazyQueryText(BsonStringer::View v, std::span<const std::byte> bson_bin, std::string_view collection,
                std::string_view wrapped, bool find)
      : stringer_(std::in_place, v, bson_bin, collection, wrapped, find) {}
  LazyQueryText(const LazyQueryText&) = delete;
  LazyQueryText& operator=(const LazyQueryText&) = delete;

  const std::string& Text() const;
  // Whether Text() is (or would be) empty; renders nothing.
  bool Empty() const;
  // After Text(): why the text is empty although there was a document ("" when not withheld).
  std::string_view EmptyReason() const;
  // The stringer (for its raw bytes); null only for a default-constructed text.
  const BsonStringer* Stringer() const;

 private:
  void RenderOnce() const;
  mutable std::once_flag once_;
  mutable std::atomic<bool> rendered_{false};
  std::optional<BsonStringer> stringer_;
  mutable std::string text_;
  mutable std::string_view reason_;
};

}  // namespace qs::proto::mongo::mongodigest
