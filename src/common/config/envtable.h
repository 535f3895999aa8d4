// Declarative reading of a configuration record from the environment.
//
// A record's keys are one table of entries {key, field, default[, parser]}; sections embed the
// table of their own record. Reading looks each key K up as PREFIX + K first and then as K; the
// first variable that exists is used, even when empty; when neither exists the default applies
// (no default: the field keeps its zero value). Fields are read in table order and the first
// conversion error ends reading. An entry with an empty key is looked up only as PREFIX followed
// by the field name in upper case. A field that no entry lists reads no variable at all.
//
//   struct DbEnv { std::string URL; int64_t MaxOpenConns = 0; };
//   const zc::config::EnvTable<DbEnv> kDbTable = {
//       {"ZARNEXCLOUD_DB_URL", ZC_ENV_FIELD(DbEnv, URL)},
//       {"ZARNEXCLOUD_DB_MAX_OPEN_CONNS", ZC_ENV_FIELD(DbEnv, MaxOpenConns), "16"},
//   };
//   DbEnv db;
//   if (auto err = kDbTable.Read(db, {.prefix = "ZARNEXCLOUD_"}); err) ...
//
// The value type of a field picks its parser: std::string (as given), bool (Go's ParseBool),
// int64_t / int32_t / int (program literals, range-checked), double, std::vector<std::string>
// (list split at "," untrimmed; empty or all-blank gives no entry), TrimmedList (split at ",",
// each part trimmed; empty gives no entry), StringMap ("k:v,k2:v2"), std::chrono::nanoseconds (Go
// duration "60s"). A type of its own gets a ValueTraits specialisation (Name, Parse) where its
// table is defined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/strconv/strconv.h"

namespace zc::config {

// A list whose entries are trimmed of surrounding white space.
struct TrimmedList {
  std::vector<std::string> values;
  // Sets the list from text by the trimmed-list rule; never fails.
  Error Decode(std::string_view text);
  friend bool operator==(const TrimmedList&, const TrimmedList&) = default;
};

using StringMap = std::map<std::string, std::string>;

// Plain list: split at every ","; parts are kept as they are; empty or all-blank text gives none.
std::vector<std::string> SplitList(std::string_view text);
// Trimmed list: split at every "," with surrounding white space removed; empty text gives none
// (a text of blanks gives one empty entry).
std::vector<std::string> SplitTrimmedList(std::string_view text);
// "key:value" pairs separated by ","; a pair without exactly one ":" fails; empty gives none.
Result<StringMap> ParseMap(std::string_view text);

// The shortest secret that may guard a door (an HMAC key that signs tokens or requests).
inline constexpr size_t kMinDoorSecretBytes = 32;
// nil when the secret under key is at least kMinDoorSecretBytes long (blanks around it not
// counted); else the reason start-up
// stops, naming the key: "<key> is empty: set a random secret of at least 32 bytes" or "<key> is
// 12 bytes long: set a random secret of at least 32 bytes". A door guarded by an empty or short
// key is open to anyone who guesses it, so no program starts with one.
Error CheckDoorSecret(std::string_view key, std::string_view value);

// The longest time a setting in seconds may give: 100 years. A longer one overflows the clocks'
// count of nanoseconds once added to the present.
inline constexpr int64_t kMaxSettingSeconds = int64_t{100} * 365 * 24 * 3600;
// nil when seconds is at most kMaxSettingSeconds; else the reason start-up stops, naming the key:
// "<key> must be at most 3153600000 (100 years), not 99999999999".
Error CheckSettingSeconds(std::string_view key, int64_t seconds);

// nil when port is one a listener can open and a peer can be told (1 to 65535); else the reason
// start-up stops, naming the key: "bad value for param: <key>, must be in interval [1..65535]"
// (0 would listen on a port the system picks, which no peer knows).
Error CheckListenPort(std::string_view key, int64_t port);

// Finds a variable: its value when it exists (even when empty), nothing when it does not.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
Lookup EnvironLookup();
// A fixed set of variables (tests, or a record read from another source).
Lookup MapLookup(std::map<std::string, std::string> vars);

struct ReadOptions {
  std::string prefix;  // "ZARNEXCLOUD_"
  Lookup lookup;       // the process environment when empty
};

// The error of a conversion: names the variable, the field, the text and the target type.
class ConversionError : public ErrorImpl {
 public:
  ConversionError(std::string variable, std::string field, std::string value, std::string type, Error cause)
      : variable_(std::move(variable)), field_(std::move(field)), value_(std::move(value)),
        type_(std::move(type)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& Variable() const { return variable_; }
  const std::string& Field() const { return field_; }
  const std::string& Value() const { return value_; }
  const std::string& Type() const { return type_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string variable_, field_, value_, type_;
  Error cause_;
};

// How text becomes a T; the default for each supported type is ValueTraits<T>::Parse.
template <class T>
using Parser = std::function<Result<T>(std::string_view)>;

template <class T>
struct ValueTraits;  // Parse(text) and Name, specialised below

template <class R>
class EnvTable;

// One entry of a table over record R.
template <class R>
class EnvEntry {
 public:
  // A keyed field: key, member, field name, optional default text, optional parser.
  template <class T>
  EnvEntry(std::string key, T R::*member, const char* field, const char* def = nullptr,
           std::type_identity_t<Parser<T>> parse = {})
      : key_(std::move(key)), field_(field) {
    variables_ = [key = key_, field = field_](const std::string& prefix, std::vector<std::string>& out) {
      if (key.empty()) {
        out.push_back(prefix + Upper(field));
        return;
      }
      out.push_back(prefix + Upper(key));
      out.push_back(key);
    };
    std::optional<std::string> default_text;
    if (def != nullptr) default_text = def;
    if (!parse) parse = [](std::string_view s) { return ValueTraits<T>::Parse(s); };
    read_ = [member, parse = std::move(parse), default_text = std::move(default_text),
             key = key_, field = field_](R& rec, const ReadOptions& opts) -> Error {
      std::string var;
      auto text = Find(key, field, opts, var);
      if (!text) {
        if (!default_text) return {};
        text = default_text;
        var = key.empty() ? opts.prefix + Upper(field) : key;
      }
      auto v = parse(*text);
      if (!v) return Error(std::make_shared<ConversionError>(var, field, *text, std::string(ValueTraits<T>::Name), v.error()));
      rec.*member = std::move(*v);
      return {};
    };
  }

  // An embedded section: its table is read into the member with the same options.
  template <class S>
  EnvEntry(S R::*member, const EnvTable<S>& table) {
    read_ = [member, &table](R& rec, const ReadOptions& opts) { return table.Read(rec.*member, opts); };
    variables_ = [&table](const std::string& prefix, std::vector<std::string>& out) {
      table.AppendVariables(prefix, out);
    };
  }

  Error Read(R& rec, const ReadOptions& opts) const { return read_(rec, opts); }
  const std::string& Key() const { return key_; }
  // The names this entry looks up under the prefix, in lookup order.
  void AppendVariables(const std::string& prefix, std::vector<std::string>& out) const { variables_(prefix, out); }
  // The field name; empty for an embedded section.
  const std::string& FieldName() const { return field_; }

  static std::string Upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }

  // PREFIX + K, then K (for an empty key: PREFIX + FIELD only). Sets var to the name found.
  static std::optional<std::string> Find(const std::string& key, const std::string& field,
                                         const ReadOptions& opts, std::string& var) {
    const Lookup& lookup = opts.lookup;
    if (key.empty()) {
      var = opts.prefix + Upper(field);
      return lookup(var);
    }
    var = opts.prefix + Upper(key);
    if (auto v = lookup(var)) return v;
    var = key;
    return lookup(var);
  }

 private:
  std::string key_;
  std::string field_;
  std::function<Error(R&, const ReadOptions&)> read_;
  std::function<void(const std::string&, std::vector<std::string>&)> variables_;
};

template <class R>
class EnvTable {
 public:
  EnvTable(std::initializer_list<EnvEntry<R>> entries) : entries_(entries) {}
  explicit EnvTable(std::vector<EnvEntry<R>> entries) : entries_(std::move(entries)) {}

  // Reads every entry in order into rec; the first failure is returned.
  Error Read(R& rec, const ReadOptions& opts) const {
    ReadOptions o = opts;
    if (!o.lookup) o.lookup = EnvironLookup();
    for (const auto& e : entries_) {
      if (auto err = e.Read(rec, o); err) return err;
    }
    return {};
  }

  const std::vector<EnvEntry<R>>& Entries() const { return entries_; }

  // Every variable name that reading with this prefix looks up, sections included.
  void AppendVariables(const std::string& prefix, std::vector<std::string>& out) const {
    for (const auto& e : entries_) e.AppendVariables(prefix, out);
  }
  std::vector<std::string> Variables(const std::string& prefix) const {
    std::vector<std::string> out;
    AppendVariables(prefix, out);
    return out;
  }

 private:
  std::vector<EnvEntry<R>> entries_;
};

// Member pointer and field name in one go: ZC_ENV_FIELD(AuthEnv, Enable2FA).
#define ZC_ENV_FIELD(Record, Field) &Record::Field, #Field

template <>
struct ValueTraits<std::string> {
  static constexpr std::string_view Name = "string";
  static Result<std::string> Parse(std::string_view s) { return std::string(s); }
};
template <>
struct ValueTraits<bool> {
  static constexpr std::string_view Name = "bool";
  static Result<bool> Parse(std::string_view s) { return strconv::ParseBool(s); }
};
template <>
struct ValueTraits<int64_t> {
  static constexpr std::string_view Name = "int64";
  static Result<int64_t> Parse(std::string_view s) { return strconv::ParseInt(s, 64); }
};
template <>
struct ValueTraits<int32_t> {
  static constexpr std::string_view Name = "int32";
  static Result<int32_t> Parse(std::string_view s) {
    auto v = strconv::ParseInt(s, 32);
    if (!v) return Fail(v.error());
    return static_cast<int32_t>(*v);
  }
};
template <>
struct ValueTraits<double> {
  static constexpr std::string_view Name = "float64";
  static Result<double> Parse(std::string_view s) { return strconv::ParseFloat(s, 64); }
};
template <>
struct ValueTraits<std::vector<std::string>> {
  static constexpr std::string_view Name = "[]string";
  static Result<std::vector<std::string>> Parse(std::string_view s) { return SplitList(s); }
};
template <>
struct ValueTraits<TrimmedList> {
  static constexpr std::string_view Name = "SliceConfigValue";
  static Result<TrimmedList> Parse(std::string_view s) { return TrimmedList{SplitTrimmedList(s)}; }
};
template <>
struct ValueTraits<StringMap> {
  static constexpr std::string_view Name = "map[string]string";
  static Result<StringMap> Parse(std::string_view s) { return ParseMap(s); }
};
template <>
struct ValueTraits<std::chrono::nanoseconds> {
  static constexpr std::string_view Name = "time.Duration";
  static Result<std::chrono::nanoseconds> Parse(std::string_view s) { return strconv::ParseDuration(s); }
};

}  // namespace zc::config
