// Rule-driven checks of records and values with English messages.
//
// A record lists its fields with their rule texts in a `Rules<T>` specialisation (rules.h; the
// generated API records have theirs). A rule text is a comma-separated list of rules, each
// optionally "=param"; "a|b" holds when either holds; "omitempty" first skips an empty value,
// "omitnil" an absent one;
// "dive" applies the rules after it to each element of a list or map. An absent optional value
// with rules fails its first rule (unless "omitempty"); a record field is checked by its own
// rules. Failures are worded in English ("{0} is a required field") with the field's JSON name;
// a rule without a message gives the raw text "Key: 'Rec.field' Error:Field validation for
// 'field' failed on the 'rule' tag".
//
//   zc::validator::Engine engine;             // built-in rules and messages
//   if (auto err = engine.Struct(body); err)  // "validation error: key is a required field"
//
// An Engine is built and configured once (RegisterRule, RegisterAlias, RegisterTranslation) and
// then used by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/time/time.h"
#include "common/validator/rules.h"

namespace re2 {
class RE2;
}

namespace zc::validator {

// A regular expression (RE2 syntax) compiled on its first use, once; safe for concurrent use.
class LazyRegex {
 public:
  explicit LazyRegex(std::string pattern);
  ~LazyRegex();
  LazyRegex(const LazyRegex&) = delete;
  LazyRegex& operator=(const LazyRegex&) = delete;
  bool Full(std::string_view s) const;
  bool Partial(std::string_view s) const;

 private:
  const re2::RE2& Get() const;
  std::string pattern_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<re2::RE2> re_;
};

// The value a rule looks at.
struct FieldValue {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kTime, kList, kMap, kOther };
  Kind kind = Kind::kOther;
  std::string_view s;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  size_t len = 0;  // list and map size
  zc::Time t;
  // Held by an optional value that is set (Go's non-nil pointer): "required" holds for it even
  // when the value itself is empty, so a present empty list passes.
  bool held = false;

  // Go's notion of the zero value (empty text, 0, false, empty list, zero time).
  bool IsZero() const;
};

// One failed rule.
struct FieldError {
  std::string ns;          // "AuditParams.key", "Owner.phones[1]"
  std::string field;       // "key", "phones[1]"
  std::string tag;         // the rule as written (an alias's name for an alias)
  std::string actual_tag;  // the rule that failed
  std::string param;
  FieldValue::Kind kind = FieldValue::Kind::kOther;

  // "Key: '<ns>' Error:Field validation for '<field>' failed on the '<tag>' tag".
  std::string RawText() const;
};

// The error of a failed check: its text is "validation error: " and the messages joined by "; ";
// it wraps ErrValidation().
class ValidationErrors : public ErrorImpl {
 public:
  ValidationErrors(std::vector<FieldError> errors, std::vector<std::string> messages);
  std::string Message() const override;
  std::vector<Error> Causes() const override;
  const std::vector<FieldError>& Errors() const { return errors_; }
  const std::vector<std::string>& Messages() const { return messages_; }

 private:
  std::vector<FieldError> errors_;
  std::vector<std::string> messages_;
};

// "validation error"
const Error& ErrValidation();

// A rule's check, given the value and the rule's parameter text.
using RuleFunc = std::function<bool(const FieldValue& value, std::string_view param)>;
// Words a failure; the default fills {0} with the field name and {1} with the parameter.
using TranslateFunc = std::function<std::string(const FieldError& fe, std::string_view tmpl)>;

namespace detail {
struct Compiled;
class Collector;
}  // namespace detail

class Engine {
 public:
  // The built-in rules and their English messages.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Adds a rule (replacing one of the same name). Fails for an empty name or one of the rule
  // language's own words ("omitempty", "dive").
  Error RegisterRule(std::string name, RuleFunc fn);
  // An alias stands for a rule text; its failures are worded with the alias's message.
  Error RegisterAlias(std::string alias, std::string rules);
  // The message of a rule (replacing an earlier one): {0} the field, {1} the parameter; with
  // `translate` the failure is worded by that function instead.
  Error RegisterTranslation(std::string tag, std::string tmpl, TranslateFunc translate = nullptr);

  // Checks every field of a record that has Rules (and the records it holds).
  template <class T>
    requires HasRules<T>
  Error Struct(const T& rec) const;
  // Checks one value against a rule text; the field name in messages is empty.
  template <class V>
  Error Var(const V& value, std::string_view rules) const;

  // ---- used by the templates below ----
  const detail::Compiled& Compile(std::string_view rules) const;
  // Runs the rules of `c` from `pos` on a present value; returns the position of a "dive" whose
  // rules come next, or npos (a failure is recorded in `out`).
  size_t CheckValue(const FieldValue& v, const detail::Compiled& c, size_t pos, std::string_view ns,
                    std::string_view field, detail::Collector& out) const;
  // An absent optional value: skipped under "omitempty", else its first rule fails.
  void CheckAbsent(const detail::Compiled& c, size_t pos, std::string_view ns, std::string_view field,
                   detail::Collector& out) const;
  Error Finish(detail::Collector& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

class Collector {
 public:
  std::vector<FieldError> errors;
  Error misuse;  // a rule text that cannot be used
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsShared : std::false_type {};
template <class T> struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A> struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class M>
FieldValue ToFieldValue(const M& v) {
  FieldValue f;
  if constexpr (std::is_same_v<M, bool>) {
    f.kind = FieldValue::Kind::kBool;
    f.b = v;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    f.kind = FieldValue::Kind::kInt;
    f.i = v;
  } else if constexpr (std::is_integral_v<M>) {
    f.kind = FieldValue::Kind::kUint;
    f.u = v;
  } else if constexpr (std::is_floating_point_v<M>) {
    f.kind = FieldValue::Kind::kFloat;
    f.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const M&, std::string_view>) {
    f.kind = FieldValue::Kind::kString;
    f.s = std::string_view(v);
  } else if constexpr (std::is_same_v<M, zc::Time>) {
    f.kind = FieldValue::Kind::kTime;
    f.t = v;
  } else if constexpr (IsVector<M>::value) {
    f.kind = FieldValue::Kind::kList;
    f.len = v.size();
  } else if constexpr (IsMap<M>::value) {
    f.kind = FieldValue::Kind::kMap;
    f.len = v.size();
  } else if constexpr (requires { v.text; }) {
    // Raw JSON text: checked as the text it is.
    f.kind = FieldValue::Kind::kString;
    f.s = v.text;
  }
  return f;
}

template <class T>
void WalkStruct(const Engine& e, const T& rec, const std::string& ns, Collector& out);

template <class M>
void Check(const Engine& e, const M& v, const Compiled& c, size_t pos, const std::string& ns, const std::string& field,
           Collector& out, bool held = false) {
  if constexpr (IsOptional<M>::value || IsShared<M>::value) {
    if (!v) {
      e.CheckAbsent(c, pos, ns, field, out);
      return;
    }
    Check(e, *v, c, pos, ns, field, out, true);
  } else if constexpr (HasRules<M>) {
    // A record is checked by its own rules.
    WalkStruct(e, v, ns + field + ".", out);
  } else {
    FieldValue fv = ToFieldValue(v);
    fv.held = held;
    size_t dive = e.CheckValue(fv, c, pos, ns, field, out);
    if (dive == std::string::npos) return;
    if constexpr (IsVector<M>::value) {
      for (size_t i = 0; i < v.size(); ++i) {
        Check(e, v[i], c, dive + 1, ns, field + "[" + std::to_string(i) + "]", out);
      }
    } else if constexpr (IsMap<M>::value) {
      for (const auto& [k, item] : v) {
        std::string key;
        if constexpr (std::is_convertible_v<decltype(k), std::string_view>) key = std::string(k);
        else key = std::to_string(k);
        Check(e, item, c, dive + 1, ns, field + "[" + key + "]", out);
      }
    }
  }
}

template <class T>
void WalkStruct(const Engine& e, const T& rec, const std::string& ns, Collector& out) {
  ApplyFields([&](const auto&... f) { (Check(e, rec.*(f.member), e.Compile(f.rules), 0, ns, std::string(f.name), out), ...); },
             Rules<T>::fields);
}

}  // namespace detail

template <class T>
  requires HasRules<T>
Error Engine::Struct(const T& rec) const {
  detail::Collector out;
  detail::WalkStruct(*this, rec, std::string(Rules<T>::name) + ".", out);
  return Finish(out);
}

template <class V>
Error Engine::Var(const V& value, std::string_view rules) const {
  detail::Collector out;
  detail::Check(*this, value, Compile(rules), 0, std::string(), std::string(), out);
  return Finish(out);
}

}  // namespace zc::validator
