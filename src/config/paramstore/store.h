// The parameter store as the configuration reads it: pages of the parameters directly below a
// path, values decrypted.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qs::config::paramstore {

using core::Error;

struct Parameter {
  std::string name;
  std::optional<std::string> value;
};

struct Page {
  std::vector<Parameter> parameters;
  std::string next_token;  // empty on the last page
};

class Store {
 public:
  virtual ~Store() = default;
  // One page of the parameters one level below path (not recursive), with decryption. An empty
  // or cut-off answer is the error "unexpected EOF".
  virtual std::expected<Page, Error> GetParametersByPath(std::string_view path, std::string_view next_token) = 0;
};

}  // namespace qs::config::paramstore
