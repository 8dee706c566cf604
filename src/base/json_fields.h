// Reading one field of a JSON object with a wanted type. The answer says why a field is
// unusable; each caller words its own message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace kelvane {

enum class FieldProblem {
  missing,       // a required field is absent
  wrong_type,    // present with another JSON type
  out_of_range,  // a number that is not finite as a double
};

enum class Need {
  required,          // absent is a problem
  optional,          // absent gives nullopt
  optional_or_null,  // absent or null give nullopt
};

// The field `key` of `object` as T: std::string, bool, double (finite) or a list of texts.
// nullopt when it is absent and allowed to be.
template <class T>
Result<std::optional<T>, FieldProblem> json_field(const nlohmann::json& object,
                                                  std::string_view key, Need need);

extern template Result<std::optional<std::string>, FieldProblem> json_field(const nlohmann::json&,
                                                                            std::string_view, Need);
extern template Result<std::optional<bool>, FieldProblem> json_field(const nlohmann::json&,
                                                                     std::string_view, Need);
extern template Result<std::optional<double>, FieldProblem> json_field(const nlohmann::json&,
                                                                       std::string_view, Need);
extern template Result<std::optional<std::vector<std::string>>, FieldProblem> json_field(
    const nlohmann::json&, std::string_view, Need);

}  // namespace kelvane
