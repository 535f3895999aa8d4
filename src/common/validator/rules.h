// Validation rules of records, declared beside their fields (the generated API records declare
// theirs from the document). Light: record headers include it; the checks live in
// "common/validator/validator.h".
//
//   template <> struct zc::validator::Rules<AuditParams> {
//     using T = AuditParams;
//     static constexpr std::string_view name = "AuditParams";
//     static constexpr auto fields = zc::Fields(zc::validator::Field("key", &T::Key, "required"));
//   };
//
// A field's name in messages is its JSON name. A field with an empty rule text is listed only so
// that the records it holds are checked too.
#pragma once

#include <string_view>
#include <tuple>

#include "common/fieldlist.h"

namespace zc::validator {

template <class T, class M>
struct FieldRule {
  std::string_view name;
  M T::*member;
  std::string_view rules;
};

template <class T, class M>
constexpr FieldRule<T, M> Field(std::string_view name, M T::*member, std::string_view rules) {
  return FieldRule<T, M>{name, member, rules};
}

// Specialise with `static constexpr std::string_view name` and `static constexpr auto fields`.
template <class T>
struct Rules;

template <class T>
concept HasRules = requires { Rules<T>::fields; };

}  // namespace zc::validator
