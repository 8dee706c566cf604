/*
 * Looks up one field of a JSON object and converts it strictly to the wanted type. The lookup
 * first settles whether the field counts as absent, and only a present value reaches the
 * conversion chosen by the type. Problems come back as values, since each type is tested before
 * the library's throwing getters are used.
 */
#include "base/json_fields.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kelvane {
namespace {

using nlohmann::json;

// Has no general body, so a new field type needs its own specialisation here.
template <class T>
Result<T, FieldProblem> convert(const json& value);

template <>
Result<std::string, FieldProblem> convert(const json& value) {
  if (!value.is_string()) return Fail(FieldProblem::wrong_type);
  return value.get<std::string>();
}

template <>
Result<bool, FieldProblem> convert(const json& value) {
  if (!value.is_boolean()) return Fail(FieldProblem::wrong_type);
  return value.get<bool>();
}

template <>
Result<double, FieldProblem> convert(const json& value) {
  // Integers pass as well: 3 becomes 3.0.
  if (!value.is_number()) return Fail(FieldProblem::wrong_type);
  const auto number = value.get<double>();
  if (!std::isfinite(number)) return Fail(FieldProblem::out_of_range);
  return number;
}

template <>
Result<std::vector<std::string>, FieldProblem> convert(const json& value) {
  if (!value.is_array()) return Fail(FieldProblem::wrong_type);
  std::vector<std::string> texts;
  for (const auto& item : value) {
    // One item of another type fails the whole list, while an empty array gives an empty list.
    if (!item.is_string()) return Fail(FieldProblem::wrong_type);
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

template <class T>
Result<std::optional<T>, FieldProblem> json_field(const json& object, std::string_view key,
                                                  Need need) {
  const auto it = object.find(std::string(key));
  // Null counts as absent only for optional_or_null; otherwise it goes on to the conversion and
  // ends as wrong_type.
  const bool absent = it == object.end() || (need == Need::optional_or_null && it->is_null());
  if (absent) {
    if (need == Need::required) return Fail(FieldProblem::missing);
    return std::optional<T>();
  }
  auto converted = convert<T>(*it);
  if (!converted) return Fail(converted.error());
  return std::optional<T>(std::move(*converted));
}

// These match the header's extern templates; a further type needs a line in both places.
template Result<std::optional<std::string>, FieldProblem> json_field(const json&, std::string_view,
                                                                     Need);
template Result<std::optional<bool>, FieldProblem> json_field(const json&, std::string_view, Need);
template Result<std::optional<double>, FieldProblem> json_field(const json&, std::string_view,
                                                                Need);
template Result<std::optional<std::vector<std::string>>, FieldProblem> json_field(const json&,
                                                                                  std::string_view,
                                                                                  Need);

}  // namespace kelvane
