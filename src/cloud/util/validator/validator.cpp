/*
 * Fills a rule engine with extra checks and the texts reported when they fail. Three factories
 * return closures that register nothing until New runs them, in list order, on a freshly made
 * Validation, whose engine is all they share. Each closure stops at its first error, and New then
 * returns that error in place of the validator.
 */
#include "cloud/util/validator/validator.h"

#include <cmath>

#include "common/strconv/strconv.h"
#include "common/strings.h"

namespace zc::util::validator {

namespace {

using zc::validator::FieldError;
using zc::validator::FieldValue;
using zc::validator::LazyRegex;

// An example access point of a camera, as the message shows it.
constexpr std::string_view kAccessPointExample = "hosts/SERVER/DeviceDravo.3/SourceEndpoint.video:3:0";

const LazyRegex& CameraAccessPoint() {
  static const LazyRegex re(R"(^hosts/.+/DeviceDravo[.]([0-9,A-z]+).*video:(.*):0$)");
  return re;
}

// Needs a plus, a first digit from 1 to 9 and 1 to 14 more digits: +12 passes, while +1 and +0123
// do not.
const LazyRegex& E164() {
  static const LazyRegex re(R"(^\+[1-9]\d{1,14}$)");
  return re;
}

bool IsText(const FieldValue& v) { return v.kind == FieldValue::Kind::kString; }

// One row of the rule table. Only "step" sets translate, as its text has a {1} to fill; message is
// a std::string because one row joins its text at run time.
struct CustomRule {
  const char* tag;
  zc::validator::RuleFunc fn;
  std::string message;
  zc::validator::TranslateFunc translate;
};

std::vector<CustomRule> CustomRules() {
  return {
      {"example", [](const FieldValue& v, std::string_view) { return IsText(v) && v.s == "example"; },
       "{0} must be the string \"example\"", nullptr},
      {"camera_access_point",
       [](const FieldValue& v, std::string_view) { return IsText(v) && CameraAccessPoint().Full(v.s); },
       "{0} must be camera access point like \"" + std::string(kAccessPointExample) + "\"", nullptr},
      {"not_blank", [](const FieldValue& v, std::string_view) { return IsText(v) && !zc::TrimSpace(v.s).empty(); },
       "{0} must not be blank", nullptr},
      {"empty_or_e164", [](const FieldValue& v, std::string_view) { return IsText(v) && (v.s.empty() || E164().Full(v.s)); },
       "{0} must be empty or valid E.164 phone number", nullptr},
      {"step",
       [](const FieldValue& v, std::string_view param) {
         auto step = zc::strconv::ParseFloat(param, 64);
         // A parameter that does not parse, or a step of zero or less, fails the value whatever it
         // is, which also keeps zero out of the division below.
         if (!step || *step <= 0) return false;
         double value = 0;
         switch (v.kind) {
           case FieldValue::Kind::kInt: value = static_cast<double>(v.i); break;
           case FieldValue::Kind::kUint: value = static_cast<double>(v.u); break;
           case FieldValue::Kind::kFloat: value = v.f; break;
           default: return false;
         }
         double q = value / *step;
         // Decimal steps are inexact in binary, so the quotient may miss a whole number slightly:
         // 0.3 / 0.1 gives 2.9999999999999996 and passes, while 0.25 / 0.1 gives 2.5 and fails. A
         // NaN or infinite value fails too, as comparing NaN is false.
         return std::fabs(q - std::round(q)) < 1e-9;
       },
       "{0} must be in increments of {1}",
       [](const FieldError& fe, std::string_view tmpl) {
         // Both placeholders must be in the template: find would otherwise return npos, and
         // replace would throw std::out_of_range.
         std::string out(tmpl);
         out.replace(out.find("{0}"), 3, fe.field);
         out.replace(out.find("{1}"), 3, fe.param);
         return out;
       }},
  };
}

}  // namespace

Option CustomRulesOpt() {
  return [](Validation& v) -> Error {
    for (auto& r : CustomRules()) {
      if (auto err = v.Engine().RegisterRule(r.tag, r.fn); err) return err;
      if (auto err = v.Engine().RegisterTranslation(r.tag, r.message, r.translate); err) return err;
    }
    return Error();
  };
}

Option CustomAliasesOpt() {
  return [](Validation& v) -> Error {
    struct Alias {
      const char* alias;
      const char* rules;
      const char* message;
    };
    static const Alias aliases[] = {
        {"example_alias", "number|example", "{0} must be a string with number or the string \"example\""},
        {"rfc3339_or_empty_string", "datetime=2006-01-02T15:04:05Z07:00|eq=", "{0} does not match the rfc3339 datetime format"},
        {"rfc3339", "datetime=2006-01-02T15:04:05Z07:00", "{0} does not match the rfc3339 datetime format"},
    };
    for (const auto& a : aliases) {
      if (auto err = v.Engine().RegisterAlias(a.alias, a.rules); err) return err;
      if (auto err = v.Engine().RegisterTranslation(a.alias, a.message); err) return err;
    }
    return Error();
  };
}

Option CustomTranslationsOpt() {
  return [](Validation& v) -> Error {
    static const std::pair<const char*, const char*> overrides[] = {
        {"example", "custom translation: {0} must be the string \"example\""},
        {"startsnotwith", "{0} must not start with a space"},
        {"endsnotwith", "{0} must not end with a space"},
    };
    for (const auto& [tag, message] : overrides) {
      if (auto err = v.Engine().RegisterTranslation(tag, message); err) return err;
    }
    return Error();
  };
}

Result<std::unique_ptr<Validation>> New(const std::vector<Option>& options) {
  auto v = std::make_unique<Validation>();
  for (const auto& opt : options) {
    if (auto err = opt(*v); err) return Fail(err);
  }
  return v;
}

// The translations come last because CustomRulesOpt also registers a text for "example", which the
// later one has to replace.
Result<std::unique_ptr<Validation>> NewV3() { return New({CustomRulesOpt(), CustomAliasesOpt(), CustomTranslationsOpt()}); }

}  // namespace zc::util::validator
