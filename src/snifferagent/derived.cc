/*
 * Derives process-wide settings from the parsed options: path cleaning and run-directory
 * substitution for address elements, the statistics scale under subsampling, and clamping of the
 * length options. ApplyDerivedSettings first writes the clamped lengths and the denylist's effects
 * back into o, then installs those same values in the MongoDB decoder, the digester and the tag
 * parser. What the decoder and digester later read is therefore the clamped value, not what the
 * options first held.
 */
#include "snifferagent/derived.h"

#include <cstdint>

#include "core/digest/tag.h"
#include "proto/mongo/connection.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/parsebson/parsebson.h"
#include "proto/mongo/query_event.h"

namespace qs::snifferagent {

namespace mongo = proto::mongo;

// Splits on '/' and rebuilds from a stack of kept elements. For example, "a/./b//../c" keeps a,
// skips "." and the empty element, pushes b, lets ".." pop it, then pushes c, giving "a/c".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // The loop condition is at <= size so a final element after the last slash is still read; that
  // pass sets at to size + 1 and ends the loop.
  while (at <= p.size()) {
    std::size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." only cancels a real element, never another "..", so "a/../.." keeps one "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; "/.." is "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  // A rooted path with nothing left, such as "/..", comes out as "/" rather than ".".
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Example: "{RUNDIR}/x" with run_dir "/run/" gives the pieces "", "/run/" and "/x". The join skips
// the empty piece and yields "/run///x", which CleanPath reduces to "/run/x".
std::vector<std::string> SubstituteRunDir(const std::vector<std::string>& elements, std::string_view run_dir) {
  constexpr std::string_view kPlaceholder = "{RUNDIR}";
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const std::string& e : elements) {
    const std::size_t at = e.find(kPlaceholder);
    if (at == std::string::npos) {
      out.push_back(e);
      continue;
    }
    // A path join: empty pieces add nothing, the others are separated by one slash.
    std::string joined;
    for (std::string_view piece : {std::string_view(e).substr(0, at), run_dir,
                                   std::string_view(e).substr(at + kPlaceholder.size())}) {
      if (piece.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += piece;
    }
    // When every piece is empty the element becomes the empty string rather than CleanPath's ".",
    // as for "{RUNDIR}" with an empty run_dir.
    out.push_back(joined.empty() ? std::string() : CleanPath(joined));
  }
  return out;
}

// A 64-bit shift by 64 or more is undefined, so those powers return 0 instead. For example,
// capture_subsampling 3 gives 8.
std::uint64_t SubsamplingScale(const opts::Options& o) {
  if (!o.subsample_scaling) return 1;
  if (o.capture_subsampling >= 64) return 0;
  return std::uint64_t{1} << o.capture_subsampling;
}

void ApplyDerivedSettings(opts::Options& o) {
  // Out-of-range values, including 0 and negatives, become the ceiling rather than 1, so a zero
  // sample length means 63488.
  if (o.max_sample_length < 1 || o.max_sample_length > kMaxSampleLengthCeiling) {
    o.max_sample_length = kMaxSampleLengthCeiling;
  }
  if (o.max_important_sample_length < 1 || o.max_important_sample_length > kMaxSampleLengthCeiling) {
    o.max_important_sample_length = kMaxSampleLengthCeiling;
  }
  // This runs after both clamps so the important length is never below the ordinary one. For
  // example, 100 against a sample length of 4096 becomes 4096.
  o.max_important_sample_length = std::max(o.max_important_sample_length, o.max_sample_length);
  if (o.max_digest_length < 1 || o.max_digest_length > mongo::mongodigest::kMaxDigestLengthCeiling) {
    o.max_digest_length = mongo::mongodigest::kMaxDigestLengthCeiling;
  }

  core::digest::SetTagDelimiters(o.tag_delimiters);
  const core::digest::DenylistEffects effects =
      core::digest::InstallTagLists(o.tag_allowlist.Items(), o.tag_denylist.Items());
  // The denylist can only turn metric families off: each flag is ORed with its effect, so a flag
  // already set by the options stays set.
  o.disable_db_metrics = o.disable_db_metrics || effects.disable_db_metrics;
  o.disable_user_metrics = o.disable_user_metrics || effects.disable_user_metrics;
  o.disable_caller_metrics = o.disable_caller_metrics || effects.disable_caller_metrics;

  // From here on o configures state shared by the whole process. The digest_sort and digest_strip
  // values are narrowed to 8 bits.
  mongo::digestlevel::SetLevels(static_cast<std::uint8_t>(o.digest_sort.Int()),
                                static_cast<std::uint8_t>(o.digest_strip.Int()));
  mongo::mongodigest::Configure({.collapse_prefixes = o.digest_pfx_collapse.Items(),
                                 .max_digest_length = o.max_digest_length});
  mongo::parsebson::SetDigestTags(static_cast<mongo::parsebson::DigestTags>(o.digest_tags.Int()));
  mongo::Configure({.maxImportantSampleLength = o.max_important_sample_length});
  mongo::SetSlowQueryThreshold(o.slow_query_time);
}

}  // namespace qs::snifferagent
