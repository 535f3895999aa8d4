// The request validator of API version 3: the rule engine of common/validator with the rules,
// aliases and English messages of this system's request records.
//
// Custom rules: "example", "camera_access_point", "not_blank", "empty_or_e164", "step=<n>";
// aliases "example_alias" (number or "example"), "rfc3339" and "rfc3339_or_empty_string"; the
// messages of "example", "startsnotwith" and "endsnotwith" replaced. Field names in messages are
// the JSON names that the records' rule tables carry.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/validator/validator.h"

namespace zc::util::validator {

class Validation {
 public:
  // Checks a record: nil, or an error reading "validation error: " and the joined messages.
  template <class T>
  Error Struct(const T& rec) const {
    return engine_.Struct(rec);
  }
  // Checks one value against a rule text (the field name in messages is empty).
  template <class V>
  Error Var(const V& value, std::string_view rules) const {
    return engine_.Var(value, rules);
  }

  zc::validator::Engine& Engine() { return engine_; }

 private:
  zc::validator::Engine engine_;
};

using Option = std::function<Error(Validation&)>;

Option CustomRulesOpt();
Option CustomAliasesOpt();
Option CustomTranslationsOpt();

// A validator with the English messages of the built-in rules, then the options in their order;
// the first option that fails ends it with its error.
Result<std::unique_ptr<Validation>> New(const std::vector<Option>& options);

// The validator of API version 3: New with the custom rules, aliases and messages.
Result<std::unique_ptr<Validation>> NewV3();

}  // namespace zc::util::validator
