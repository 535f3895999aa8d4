/*
 * Checks field values against rule texts such as "omitempty,min=3" and turns the failures into one
 * error with readable messages. Impl holds the rules, aliases and message templates, which the
 * constructor fills and the Register methods extend. Compile turns a text into steps and caches
 * them; CheckValue runs the steps on a present value, CheckAbsent judges a missing one, and both
 * write to the caller's Collector. Finish, called after the checks, makes the Error from that
 * Collector. Steps point at stored rule functions and hold expanded aliases, so registering either
 * empties the cache.
 */
#include "common/validator/validator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/cron/schedule.h"
#include "common/strings.h"
#include "common/time/layout.h"
#include "common/strconv/strconv.h"
#include "common/utf8.h"

namespace zc::validator {

// ---- values and errors ---------------------------------------------------------------------------

LazyRegex::LazyRegex(std::string pattern) : pattern_(std::move(pattern)) {}
// Defined here, where RE2 is a complete type, as deleting it through the unique_ptr needs.
LazyRegex::~LazyRegex() = default;

// The pattern is compiled at the first match, not at construction, so an engine pays only for the
// expressions its rules use. call_once lets several threads make that first match together; later
// calls only read re_.
const re2::RE2& LazyRegex::Get() const {
  std::call_once(once_, [this] { re_ = std::make_unique<re2::RE2>(pattern_); });
  return *re_;
}

bool LazyRegex::Full(std::string_view s) const { return re2::RE2::FullMatch(s, Get()); }
bool LazyRegex::Partial(std::string_view s) const { return re2::RE2::PartialMatch(s, Get()); }

// Decides whether omitempty stops and whether required fails. Lists and maps count as zero when
// they have no entries, whatever the entries would hold; a kOther value is never zero.
bool FieldValue::IsZero() const {
  switch (kind) {
    case Kind::kString: return s.empty();
    case Kind::kInt: return i == 0;
    case Kind::kUint: return u == 0;
    case Kind::kFloat: return f == 0;
    case Kind::kBool: return !b;
    case Kind::kTime: return t.IsZero();
    case Kind::kList:
    case Kind::kMap: return len == 0;
    case Kind::kOther: return false;
  }
  return false;
}

// The fallback text in Finish for a tag that has no message.
std::string FieldError::RawText() const {
  return fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", ns, field, tag);
}

// Allocated once and never freed, so the reference stays valid even while other static objects are
// being destroyed at exit.
const Error& ErrValidation() {
  static const Error& err = *new Error(NewError("validation error"));
  return err;
}

// messages runs parallel to errors: Finish adds exactly one message for each error, in the same
// order.
ValidationErrors::ValidationErrors(std::vector<FieldError> errors, std::vector<std::string> messages)
    : errors_(std::move(errors)), messages_(std::move(messages)) {}

std::string ValidationErrors::Message() const {
  std::string out = "validation error: ";
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i > 0) out += "; ";
    out += messages_[i];
  }
  return out;
}

// Gives every validation failure the shared ErrValidation as its cause, whatever its fields and
// messages are.
std::vector<Error> ValidationErrors::Causes() const { return {ErrValidation()}; }

// ---- compiled rule texts -------------------------------------------------------------------------

namespace detail {

struct Rule {
  std::string name;
  std::string param;
  // CompileText sets this for each rule it stores, "required" included, and CheckValue calls it
  // without a null test. It points into Impl::rules, which owns the function.
  const RuleFunc* fn = nullptr;  // null for "required" and the words of the language
};

// One step of a rule text: a rule, or rules joined by "|".
struct Step {
  enum class Type { kRule, kOmitEmpty, kOmitNil, kDive };
  Type type = Type::kRule;
  // Filled only for kRule; the other step types are handled by CheckValue itself and leave it
  // empty.
  std::vector<Rule> any;   // holds when one of them holds
  std::string tag;         // reported name: the alias, or the text of an "|" group
  std::string actual_tag;  // the alias's rule text, or the same as tag
  bool from_alias = false;
};

// When err is set, steps may hold just the part read before the unknown rule, so CheckValue and
// CheckAbsent test err first.
struct Compiled {
  std::vector<Step> steps;
  Error err;  // an unknown rule
};

}  // namespace detail

using detail::Compiled;
using detail::Step;

namespace {

// Go's strconv.ParseInt/ParseUint/ParseFloat of rule parameters.
std::optional<int64_t> ParamInt(std::string_view p) {
  auto v = zc::strconv::ParseInt(p, 64);
  if (!v) return std::nullopt;
  return *v;
}
std::optional<uint64_t> ParamUint(std::string_view p) {
  auto v = zc::strconv::ParseUint(p, 64);
  if (!v) return std::nullopt;
  return *v;
}
std::optional<double> ParamFloat(std::string_view p) {
  auto v = zc::strconv::ParseFloat(p, 64);
  if (!v) return std::nullopt;
  return *v;
}

// Compares the value's measure (length for texts and lists, the value for numbers) with the
// parameter: cmp < 0, == 0, > 0.
std::optional<int> Compare(const FieldValue& v, std::string_view param) {
  using K = FieldValue::Kind;
  // Both sides must have the same type, which is why lengths are cast to int64_t below: comparing
  // an unsigned length with a parameter of -1 would turn the -1 into a huge number.
  auto cmp = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
  switch (v.kind) {
    case K::kString: {
      auto p = ParamInt(param);
      if (!p) return std::nullopt;
      // Length is counted in characters, not bytes: "né" is three bytes but measures 2, so it
      // passes max=2.
      return cmp(static_cast<int64_t>(utf8::Characters(v.s)), *p);
    }
    case K::kList:
    case K::kMap: {
      auto p = ParamInt(param);
      if (!p) return std::nullopt;
      return cmp(static_cast<int64_t>(v.len), *p);
    }
    case K::kInt: {
      auto p = ParamInt(param);
      if (!p) return std::nullopt;
      return cmp(v.i, *p);
    }
    case K::kUint: {
      auto p = ParamUint(param);
      if (!p) return std::nullopt;
      return cmp(v.u, *p);
    }
    case K::kFloat: {
      auto p = ParamFloat(param);
      if (!p) return std::nullopt;
      return cmp(v.f, *p);
    }
    // The parameter is not read for times: gt holds for a time after the present moment and lt for
    // one before it.
    case K::kTime: {
      // Without a parameter: compared with now.
      return cmp(v.t, zc::Time::Now());
    }
    default:
      return std::nullopt;
  }
}

// Builds a rule from a test on Compare's sign. When Compare has no answer, because the parameter
// does not parse or the kind has no measure, the rule fails rather than passes.
RuleFunc CompareRule(std::function<bool(int)> ok) {
  return [ok](const FieldValue& v, std::string_view param) {
    auto c = Compare(v, param);
    return c.has_value() && ok(*c);
  };
}

// Wraps a test on text so that a value of any other kind fails without the test being called.
RuleFunc TextRule(std::function<bool(std::string_view, std::string_view)> ok) {
  return [ok](const FieldValue& v, std::string_view param) {
    return v.kind == FieldValue::Kind::kString && ok(v.s, param);
  };
}

// The rule keeps the bare pointer, so the expression must outlive it. The built-in ones are
// members of the same Impl as the rules map.
RuleFunc RegexRule(const LazyRegex* re, bool partial = false) {
  return TextRule([re, partial](std::string_view s, std::string_view) { return partial ? re->Partial(s) : re->Full(s); });
}

// Splits a oneof parameter: blanks separate, 'single quotes' keep blanks.
std::vector<std::string> OneOfValues(std::string_view param) {
  std::vector<std::string> out;
  std::string cur;
  // has records that quotes were seen, so that '' gives an empty value while a run of blanks gives
  // none. The parameter 'a b' c '' yields three values: "a b", "c" and the empty text.
  bool quoted = false, has = false;
  for (char c : param) {
    if (c == '\'') {
      quoted = !quoted;
      has = true;
      continue;
    }
    if (c == ' ' && !quoted) {
      if (has || !cur.empty()) out.push_back(cur);
      cur.clear();
      has = false;
      continue;
    }
    cur += c;
  }
  if (has || !cur.empty()) out.push_back(cur);
  return out;
}

// Declared ahead because AddBuiltins uses it; the definition follows Impl.
bool IsTimeZone(std::string_view name);

// The failure of a step on the field.
FieldError Failed(const Step& s, std::string_view ns, std::string_view field, FieldValue::Kind kind) {
  FieldError fe;
  // ns is put directly before the field name, so any separator must already be at its end.
  fe.ns = std::string(ns) + std::string(field);
  fe.field = std::string(field);
  fe.tag = s.tag;
  fe.actual_tag = s.from_alias ? s.actual_tag : s.tag;
  // A group joined by "|" has no single parameter to report, so its param stays empty; the
  // parameters can still be read in the tag, which is the group's whole text.
  fe.param = s.any.size() == 1 ? s.any.front().param : "";
  fe.kind = kind;
  return fe;
}

}  // namespace

// ---- the engine ------------------------------------------------------------------------------------

struct Engine::Impl {
  // Each function sits in its own heap block because compiled steps keep raw pointers to it.
  // Adding a name again frees the old function, and steps compiled before that must be dropped.
  std::unordered_map<std::string, std::unique_ptr<RuleFunc>> rules;
  std::unordered_map<std::string, std::string> aliases;
  struct Translation {
    std::string tmpl;
    TranslateFunc fn;
  };
  // Messages by rule and kind ("min" has three forms), or by rule alone.
  std::unordered_map<std::string, Translation> translations;

  // Guards compiled: lookups share the lock, while inserting and clearing take it alone.
  mutable std::shared_mutex mu;
  mutable std::unordered_map<std::string, std::unique_ptr<Compiled>> compiled;

  LazyRegex number{"^[0-9]+$"};
  // Wider than number, which takes digits only: "-1.5" is numeric but not a number, while "1." and
  // ".5" are neither.
  LazyRegex numeric{R"(^[-+]?[0-9]+(?:\.[0-9]+)?$)"};
  LazyRegex alpha{"^[a-zA-Z]+$"};
  LazyRegex alphanum{"^[a-zA-Z0-9]+$"};
  LazyRegex hexadecimal{"^(0[xX])?[0-9a-fA-F]+$"};
  LazyRegex email{
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)"};
  LazyRegex e164{R"(^\+[1-9]?[0-9]{7,14}$)"};
  // Lower-case digits only, the form CanonicalUUID produces; the same UUID in capitals fails.
  LazyRegex uuid{"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"};
  LazyRegex uuid4{"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
  // url asks for "://" and at least one character after it, uri only for a scheme and a colon:
  // "mailto:a" passes uri but not url.
  LazyRegex url{R"(^[A-Za-z][A-Za-z0-9+.\-]*://[^\s]+$)"};
  LazyRegex uri{R"(^[A-Za-z][A-Za-z0-9+.\-]*:[^\s]*$)"};

  void Add(const std::string& name, RuleFunc fn) { rules[name] = std::make_unique<RuleFunc>(std::move(fn)); }

  void AddBuiltins() {
    using K = FieldValue::Kind;
    // A value marked held passes even when it is zero, so a 0 or a false can satisfy required.
    Add("required", [](const FieldValue& v, std::string_view) { return v.held || !v.IsZero(); });
    // min and gte make the same test, as do max and lte; they stay separate names because messages
    // are looked up by name.
    Add("min", CompareRule([](int c) { return c >= 0; }));
    Add("gte", CompareRule([](int c) { return c >= 0; }));
    Add("max", CompareRule([](int c) { return c <= 0; }));
    Add("lte", CompareRule([](int c) { return c <= 0; }));
    Add("gt", CompareRule([](int c) { return c > 0; }));
    Add("lt", CompareRule([](int c) { return c < 0; }));
    Add("len", CompareRule([](int c) { return c == 0; }));
    Add("eq", [](const FieldValue& v, std::string_view p) {
      // Texts are compared by content here, whereas Compare would measure their length: "abc"
      // meets len=3 but not eq=3. Lists and maps do go on to Compare, so for them eq means the
      // number of entries.
      if (v.kind == K::kString) return v.s == p;
      if (v.kind == K::kBool) {
        auto b = zc::strconv::ParseBool(p);
        return b.has_value() && *b == v.b;
      }
      auto c = Compare(v, p);
      return c.has_value() && *c == 0;
    });
    // Looks eq up at each call, so a replacement registered for eq changes ne as well.
    Add("ne", [this](const FieldValue& v, std::string_view p) { return !(*rules.at("eq"))(v, p); });
    Add("oneof", [](const FieldValue& v, std::string_view p) {
      // Each item is read as the value's own kind, and one that does not parse is passed over:
      // with "1 x 3" an integer 3 still matches. Kinds outside these four always fail.
      for (const auto& item : OneOfValues(p)) {
        switch (v.kind) {
          case K::kString:
            if (v.s == item) return true;
            break;
          case K::kInt:
            if (auto x = ParamInt(item); x && *x == v.i) return true;
            break;
          case K::kUint:
            if (auto x = ParamUint(item); x && *x == v.u) return true;
            break;
          case K::kFloat:
            if (auto x = ParamFloat(item); x && *x == v.f) return true;
            break;
          default:
            return false;
        }
      }
      return false;
    });
    Add("number", [this](const FieldValue& v, std::string_view) {
      // Values that are already numeric pass by kind alone; the pattern is for numbers held as
      // text.
      if (v.kind == K::kInt || v.kind == K::kUint || v.kind == K::kFloat) return true;
      return v.kind == K::kString && number.Full(v.s);
    });
    Add("numeric", [this](const FieldValue& v, std::string_view) {
      if (v.kind == K::kInt || v.kind == K::kUint || v.kind == K::kFloat) return true;
      return v.kind == K::kString && numeric.Full(v.s);
    });
    Add("alpha", RegexRule(&alpha));
    Add("alphanum", RegexRule(&alphanum));
    Add("hexadecimal", RegexRule(&hexadecimal));
    Add("email", RegexRule(&email));
    Add("e164", RegexRule(&e164));
    // A schedule the cron manager reads (five fields or a descriptor): every start schedules the
    // stored jobs and fails on one it cannot read. Its zone is a field of its own.
    Add("cron", TextRule([](std::string_view s, std::string_view) {
          // Trimmed first so that a zone prefix is also found behind leading blanks. The schedule
          // parser itself gets the text as given.
          const std::string_view t = TrimSpace(s);
          return !t.starts_with("TZ=") && !t.starts_with("CRON_TZ=") && static_cast<bool>(cron::ParseSchedule(s));
        }));
    Add("uuid", RegexRule(&uuid));
    Add("uuid4", RegexRule(&uuid4));
    Add("url", RegexRule(&url));
    Add("uri", RegexRule(&uri));
    Add("contains", TextRule([](std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }));
    Add("excludes", TextRule([](std::string_view s, std::string_view p) { return s.find(p) == std::string_view::npos; }));
    Add("containsany", TextRule([](std::string_view s, std::string_view p) { return s.find_first_of(p) != std::string_view::npos; }));
    Add("excludesall", TextRule([](std::string_view s, std::string_view p) { return s.find_first_of(p) == std::string_view::npos; }));
    Add("startswith", TextRule([](std::string_view s, std::string_view p) { return s.starts_with(p); }));
    Add("endswith", TextRule([](std::string_view s, std::string_view p) { return s.ends_with(p); }));
    Add("startsnotwith", TextRule([](std::string_view s, std::string_view p) { return !s.starts_with(p); }));
    Add("endsnotwith", TextRule([](std::string_view s, std::string_view p) { return !s.ends_with(p); }));
    Add("lowercase", TextRule([](std::string_view s, std::string_view) {
      // Only ASCII capitals are refused, so digits, signs and other scripts pass: "a-1" is
      // lowercase. The empty text is not.
      return !s.empty() && std::none_of(s.begin(), s.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; });
    }));
    Add("uppercase", TextRule([](std::string_view s, std::string_view) {
      return !s.empty() && std::none_of(s.begin(), s.end(), [](unsigned char c) { return c >= 'a' && c <= 'z'; });
    }));
    Add("boolean", [](const FieldValue& v, std::string_view) {
      return v.kind == K::kBool || (v.kind == K::kString && zc::strconv::ParseBool(v.s).has_value());
    });
    Add("ip", TextRule([](std::string_view s, std::string_view) {
      // inet_pton needs text that ends in a zero byte, which a string_view does not promise, hence
      // the copy. The buffer has room for the 16 bytes of an IPv6 address; its content is not
      // used.
      std::string t(s);
      unsigned char buf[16];
      return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
    }));
    Add("ipv4", TextRule([](std::string_view s, std::string_view) {
      std::string t(s);
      unsigned char buf[16];
      return inet_pton(AF_INET, t.c_str(), buf) == 1;
    }));
    Add("ipv6", TextRule([](std::string_view s, std::string_view) {
      std::string t(s);
      unsigned char buf[16];
      return t.find(':') != std::string::npos && inet_pton(AF_INET6, t.c_str(), buf) == 1;
    }));
    Add("datetime", TextRule([](std::string_view s, std::string_view layout) { return zc::ParseLayout(layout, s).has_value(); }));
    Add("timezone", TextRule([](std::string_view s, std::string_view) { return IsTimeZone(s); }));

    // English messages: one per kind where the measure differs.
    auto t = [this](const std::string& tag, std::string tmpl) { translations[tag] = {std::move(tmpl), nullptr}; };
    // {0} stands for the field and {1} for the parameter. Finish tries the name with a kind suffix
    // before the bare name. Where the measure is a length or a number of entries, {1} already
    // carries its noun, as in "5 characters", so these templates leave the noun out.
    t("required", "{0} is a required field");
    t("len-string", "{0} must be {1} in length");
    t("len-number", "{0} must be equal to {1}");
    t("len-items", "{0} must contain {1}");
    t("min-string", "{0} must be at least {1} in length");
    t("min-number", "{0} must be {1} or greater");
    t("min-items", "{0} must contain at least {1}");
    t("max-string", "{0} must be a maximum of {1} in length");
    t("max-number", "{0} must be {1} or less");
    t("max-items", "{0} must contain at maximum {1}");
    t("lt-string", "{0} must be less than {1} in length");
    t("lt-number", "{0} must be less than {1}");
    t("lt-items", "{0} must contain less than {1}");
    t("lt-datetime", "{0} must be less than the current Date & Time");
    t("lte-string", "{0} must be at maximum {1} in length");
    t("lte-number", "{0} must be {1} or less");
    t("lte-items", "{0} must contain at maximum {1}");
    t("lte-datetime", "{0} must be less than or equal to the current Date & Time");
    t("gt-string", "{0} must be greater than {1} in length");
    t("gt-number", "{0} must be greater than {1}");
    t("gt-items", "{0} must contain more than {1}");
    t("gt-datetime", "{0} must be greater than the current Date & Time");
    t("gte-string", "{0} must be at least {1} in length");
    t("gte-number", "{0} must be {1} or greater");
    t("gte-items", "{0} must contain at least {1}");
    t("gte-datetime", "{0} must be greater than or equal to the current Date & Time");
    t("eq", "{0} is not equal to {1}");
    t("ne", "{0} should not be equal to {1}");
    t("oneof", "{0} must be one of [{1}]");
    t("number", "{0} must be a valid number");
    t("numeric", "{0} must be a valid numeric value");
    t("alpha", "{0} can only contain alphabetic characters");
    t("alphanum", "{0} can only contain alphanumeric characters");
    t("hexadecimal", "{0} must be a valid hexadecimal");
    t("email", "{0} must be a valid email address");
    t("e164", "{0} must be a valid E.164 formatted phone number");
    t("cron", "{0} must be a valid cron expression");
    t("uuid", "{0} must be a valid UUID");
    t("uuid4", "{0} must be a valid version 4 UUID");
    t("url", "{0} must be a valid URL");
    t("uri", "{0} must be a valid URI");
    t("contains", "{0} must contain the text '{1}'");
    t("containsany", "{0} must contain at least one of the following characters '{1}'");
    t("excludes", "{0} cannot contain the text '{1}'");
    t("excludesall", "{0} cannot contain any of the following characters '{1}'");
    t("startswith", "{0} must start with text '{1}'");
    t("endswith", "{0} must end with text '{1}'");
    t("startsnotwith", "{0} must not start with text '{1}'");
    t("endsnotwith", "{0} must not end with text '{1}'");
    t("lowercase", "{0} must be a lowercase string");
    t("uppercase", "{0} must be an uppercase string");
    t("boolean", "{0} must be a valid boolean value");
    t("ip", "{0} must be a valid IP address");
    t("ipv4", "{0} must be a valid IPv4 address");
    t("ipv6", "{0} must be a valid IPv6 address");
    t("datetime", "{0} does not match the {1} format");
  }

  // Splits a text at commas into parts, then turns each part into a word of the language, an
  // expanded alias or a rule step. Order is kept, since CheckValue stops at the first step that
  // settles the matter.
  std::unique_ptr<Compiled> CompileText(std::string_view text) const {
    auto c = std::make_unique<Compiled>();
    // An empty text gives no steps, so every value passes it.
    if (text.empty()) return c;
    size_t start = 0;
    std::vector<std::string_view> parts;
    for (;;) {
      // A comma ends a part wherever it stands, even between the quotes of a oneof, so a parameter
      // cannot contain one. The same goes for "|" further down.
      size_t comma = text.find(',', start);
      parts.push_back(text.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    for (auto part : parts) {
      if (part.empty()) continue;
      if (part == "omitempty") {
        c->steps.push_back(Step{.type = Step::Type::kOmitEmpty});
        continue;
      }
      if (part == "omitnil") {
        c->steps.push_back(Step{.type = Step::Type::kOmitNil});
        continue;
      }
      if (part == "dive") {
        c->steps.push_back(Step{.type = Step::Type::kDive});
        continue;
      }
      // Aliases are looked up for the whole part, before rules. Within an "|" group only rule
      // names are found, so an alias there is reported as undefined.
      std::string name(part.substr(0, part.find('=')));
      if (auto a = aliases.find(name); a != aliases.end()) {
        // An alias: its own rules, reported under the alias's name.
        auto inner = CompileText(a->second);
        if (inner->err) {
          c->err = inner->err;
          return c;
        }
        // Relabelling happens after the inner text is compiled, so with nested aliases the
        // outermost name is the one reported. Words such as omitempty inside an alias become
        // ordinary steps and act on whatever follows the alias too.
        for (auto& s : inner->steps) {
          s.tag = name;
          s.actual_tag = a->second;
          s.from_alias = true;
          c->steps.push_back(std::move(s));
        }
        continue;
      }
      Step step;
      step.tag = std::string(part);
      step.actual_tag = step.tag;
      size_t pos = 0;
      for (;;) {
        size_t bar = part.find('|', pos);
        std::string_view one = part.substr(pos, bar - pos);
        size_t eq = one.find('=');
        detail::Rule r;
        // Without "=", eq is npos and substr takes the whole piece as the name. Only the first "="
        // divides, so "contains=a=b" has the parameter "a=b".
        r.name = std::string(one.substr(0, eq));
        if (eq != std::string_view::npos) r.param = std::string(one.substr(eq + 1));
        auto it = rules.find(r.name);
        if (it == rules.end()) {
          // The error is stored in the result instead of being thrown; the checks pass it on as
          // misuse.
          c->err = NewError(fmt::format("Undefined validation function '{}' in rules '{}'", r.name, text));
          return c;
        }
        r.fn = it->second.get();
        step.any.push_back(std::move(r));
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
      }
      // A single rule is reported by its bare name, so "min=3" has the tag "min" and the parameter
      // "3", and the tag finds its message. A group such as "uuid|email" keeps its full text as
      // the tag.
      if (step.any.size() == 1) step.tag = step.actual_tag = step.any.front().name;
      c->steps.push_back(std::move(step));
    }
    return c;
  }
};

namespace {

// An IANA zone name as Go's time.LoadLocation takes it (empty and "Local" refused).
bool IsTimeZone(std::string_view name) {
  if (name.empty()) return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Refused in any mix of cases, as the result would depend on the machine the check runs on.
  if (lower == "local") return false;
  if (name == "UTC") return true;
  // Zone names can serve as file paths under the zone database, so absolute paths, ".." and
  // backslashes are turned away before the lookup.
  if (name.front() == '/' || name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  try {
    // locate_zone reports an unknown name by throwing, and so does a database that cannot be
    // loaded; both count as no zone.
    return date::locate_zone(name) != nullptr;
  } catch (...) {
    return false;
  }
}

// Go's strconv/universal-translator number form for messages: grouping commas, the parameter's
// own number of decimals.
std::string FmtNumber(std::string_view param) {
  // For "1234567.50" digits is 2 and int_end is 7, so commas go in before i = 1 and i = 4, giving
  // "1,234,567.50". A parameter that is no number comes back unchanged.
  auto v = ParamFloat(param);
  if (!v) return std::string(param);
  size_t dot = param.find('.');
  int digits = dot == std::string_view::npos ? 0 : static_cast<int>(param.size() - dot - 1);
  // Formatted without its sign, which would otherwise be counted as a digit in the grouping:
  // "-100000" must give "-100,000", not "-,100,000".
  std::string s = fmt::format("{:.{}f}", std::fabs(*v), digits);
  size_t int_end = s.find('.');
  if (int_end == std::string::npos) int_end = s.size();
  std::string grouped;
  for (size_t i = 0; i < int_end; ++i) {
    if (i > 0 && (int_end - i) % 3 == 0) grouped += ',';
    grouped += s[i];
  }
  grouped += s.substr(int_end);
  return (*v < 0 ? "-" : "") + grouped;
}

// "1 character", "5 characters", "2 items" (English: one only for 1 without decimals).
std::string Counted(std::string_view param, std::string_view one, std::string_view other) {
  std::string n = FmtNumber(param);
  // Compares the text, not the number, so "1.0" takes the plural.
  bool singular = param == "1";
  return n + " " + std::string(singular ? one : other);
}

// Goes over the template once and does not scan what it inserts, so a field or parameter that
// itself contains "{1}" appears as it is.
std::string Fill(std::string_view tmpl, std::string_view a0, std::string_view a1) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl.substr(i).starts_with("{0}")) {
      out += a0;
      // Together with the loop's own step this skips the three characters of the placeholder.
      i += 2;
    } else if (tmpl.substr(i).starts_with("{1}")) {
      out += a1;
      i += 2;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace

Engine::Engine() : impl_(std::make_unique<Impl>()) { impl_->AddBuiltins(); }
Engine::~Engine() = default;

Error Engine::RegisterRule(std::string name, RuleFunc fn) {
  if (name.empty()) return NewError("function Key cannot be empty");
  // These words and characters have a meaning in rule texts; CompileText would consume them before
  // it ever looked up such a name.
  if (name == "omitempty" || name == "omitnil" || name == "dive" || name.find_first_of(",|=") != std::string::npos) {
    return NewError(fmt::format("Tag '{}' either contains restricted characters or is the same as a restricted tag needed for normal operation", name));
  }
  impl_->Add(name, std::move(fn));
  std::unique_lock lock(impl_->mu);
  // Cached steps may point at the function just replaced, and a cached "Undefined validation
  // function" error may have been cured by this rule.
  impl_->compiled.clear();
  return Error();
}

// A name that is already a rule is refused because CompileText looks at aliases first and the
// alias would hide the rule. The alias's own text is not checked here: an unknown rule in it shows
// up when a text using the alias is compiled.
Error Engine::RegisterAlias(std::string alias, std::string rules) {
  if (alias.empty()) return NewError("alias cannot be empty");
  if (impl_->rules.count(alias) > 0 || alias == "omitempty" || alias == "omitnil" || alias == "dive") {
    return NewError(fmt::format("Alias '{}' either contains restricted characters or is the same as a restricted tag needed for normal operation", alias));
  }
  impl_->aliases[alias] = std::move(rules);
  std::unique_lock lock(impl_->mu);
  impl_->compiled.clear();
  return Error();
}

// The kind forms must go because Finish looks for them first: a remaining "min-string" would hide
// a new "min" for texts. The cache can stay, as compiled steps hold no messages.
Error Engine::RegisterTranslation(std::string tag, std::string tmpl, TranslateFunc translate) {
  if (tag.empty()) return NewError("translation tag cannot be empty");
  // A message for a rule replaces every kind-specific form of it.
  for (const char* kind : {"-string", "-number", "-items", "-datetime"}) impl_->translations.erase(tag + kind);
  impl_->translations[tag] = {std::move(tmpl), std::move(translate)};
  return Error();
}

// The reference points at a heap object owned by the cache; it survives later insertions but not a
// RegisterRule or RegisterAlias call. Texts with errors are cached like the others.
const detail::Compiled& Engine::Compile(std::string_view rules) const {
  {
    std::shared_lock lock(impl_->mu);
    if (auto it = impl_->compiled.find(std::string(rules)); it != impl_->compiled.end()) return *it->second;
  }
  auto c = impl_->CompileText(rules);
  std::unique_lock lock(impl_->mu);
  // Compiling happens without the lock, so two threads may compile the same text. emplace keeps
  // the entry that came first, and both get that one.
  auto [it, _] = impl_->compiled.emplace(std::string(rules), std::move(c));
  return *it->second;
}

// Runs the steps from pos and returns the index of the dive it reaches, so that the steps after it
// can be applied to the entries: "required,min=1,dive,email" on a filled list returns 2. npos
// means nothing is left to do, whether the value passed, failed or was skipped.
size_t Engine::CheckValue(const FieldValue& v, const detail::Compiled& c, size_t pos, std::string_view ns,
                          std::string_view field, detail::Collector& out) const {
  if (c.err) {
    // Only the first misuse is kept; Finish reports it in place of any field errors.
    if (!out.misuse) out.misuse = c.err;
    return std::string::npos;
  }
  for (size_t i = pos; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    if (s.type == Step::Type::kOmitEmpty) {
      // Ends the whole text without an error, so "omitempty,email" accepts an empty text. Unlike
      // required, it pays no attention to held.
      if (v.IsZero()) return std::string::npos;
      continue;
    }
    if (s.type == Step::Type::kOmitNil) continue;  // the value is present
    if (s.type == Step::Type::kDive) {
      if (v.kind != FieldValue::Kind::kList && v.kind != FieldValue::Kind::kMap) {
        if (!out.misuse) out.misuse = NewError(fmt::format("dive error! can't dive on a non slice or map: {}", field));
        return std::string::npos;
      }
      return i;
    }
    bool ok = false;
    // The alternatives are tried in order and the first that holds settles the step.
    for (const auto& r : s.any) {
      if ((*r.fn)(v, r.param)) {
        ok = true;
        break;
      }
    }
    if (!ok) {
      // Stopping here gives a field at most one error per run: an empty text under
      // "required,min=3" reports required alone.
      out.errors.push_back(Failed(s, ns, field, v.kind));
      return std::string::npos;
    }
  }
  return std::string::npos;
}

// For a missing value only the step at pos counts: omitempty, omitnil, dive or the end of the text
// accept it, and any other rule fails without being called. Thus "omitempty,min=3" accepts an
// absent field, while "min=3" reports min.
void Engine::CheckAbsent(const detail::Compiled& c, size_t pos, std::string_view ns, std::string_view field,
                         detail::Collector& out) const {
  if (c.err) {
    if (!out.misuse) out.misuse = c.err;
    return;
  }
  if (pos >= c.steps.size()) return;
  const Step& s = c.steps[pos];
  if (s.type == Step::Type::kOmitEmpty || s.type == Step::Type::kOmitNil) return;
  if (s.type == Step::Type::kDive) return;
  out.errors.push_back(Failed(s, ns, field, FieldValue::Kind::kOther));
}

// Rules used wrongly outrank bad values: with a misuse recorded, the field errors are not
// reported. An empty Error means that everything passed.
Error Engine::Finish(detail::Collector& out) const {
  if (out.misuse) return out.misuse;
  if (out.errors.empty()) return Error();
  std::vector<std::string> messages;
  messages.reserve(out.errors.size());
  using K = FieldValue::Kind;
  for (const auto& fe : out.errors) {
    const auto& tr = impl_->translations;
    std::string kind_suffix;
    std::string param = fe.param;
    switch (fe.kind) {
      case K::kString:
        kind_suffix = "-string";
        break;
      case K::kList:
      case K::kMap:
        kind_suffix = "-items";
        break;
      case K::kTime:
        kind_suffix = "-datetime";
        break;
      case K::kInt:
      case K::kUint:
      case K::kFloat:
        kind_suffix = "-number";
        break;
      // Booleans and absent values (kOther) use the number wording where a rule has one.
      default:
        kind_suffix = "-number";
    }
    const Impl::Translation* t = nullptr;
    if (auto it = tr.find(fe.tag + kind_suffix); it != tr.end()) {
      t = &it->second;
      // For tag "min", kind kString and parameter "3", the key "min-string" matches and param
      // becomes "3 characters"; a field called name then reads "name must be at least 3 characters
      // in length". A message found by the bare tag gets the parameter as written.
      if (kind_suffix == "-string") param = Counted(fe.param, "character", "characters");
      else if (kind_suffix == "-items") param = Counted(fe.param, "item", "items");
      else if (kind_suffix == "-number") param = FmtNumber(fe.param);
    } else if (auto it2 = tr.find(fe.tag); it2 != tr.end()) {
      t = &it2->second;
    }
    // Reached by rules without any template, such as timezone unless a message is registered for
    // it, and by most "|" groups, whose tag is their whole text.
    if (t == nullptr) {
      messages.push_back(fe.RawText());
    } else if (t->fn) {
      // The function gets the FieldError itself, with the parameter as written and not the counted
      // form prepared above.
      messages.push_back(t->fn(fe, t->tmpl));
    } else {
      messages.push_back(Fill(t->tmpl, fe.field, param));
    }
  }
  return Error(std::make_shared<ValidationErrors>(out.errors, std::move(messages)));
}

}  // namespace zc::validator
