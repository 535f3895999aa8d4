/*
 * Turns REST query requests into engine queries, confines them to the caller's claims, and tidies
 * some values on the way back. Converter::QueryAt is the centre: it checks the request, converts
 * fields, filter, relations and joins, and calls itself for nested queries with a growing depth.
 * Filters take team and domains from the claims, while audit tables go through AuditFilter, which
 * narrows a caller without the full-audit right to their own entries. A refusal travels up as a
 * ConversionError through each level, so no partly built query is returned. The remaining
 * functions merge camera ids into clauses, trim camera groups in result rows and format a time.
 */
#include "data/query/rest/convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json/codec.h"
#include "common/loosejson/cast.h"
#include "common/loosejson/from_boost.h"
#include "common/strings.h"
#include "common/time/time.h"
#include "data/logger/logger.h"

namespace zc::data::query::rest {
namespace {

namespace bj = boost::json;

constexpr std::string_view kDefaultCameraGroup = "e2f20843-7ce5-d04c-8a4f-826e8b16d39c";
// Separates the items when one text member of a row holds several camera groups; Split and
// JoinWith are called with it.
constexpr char kUnitSeparator = '\x1F';

ConversionError Refuse(std::string message) { return ConversionError{std::move(message)}; }

// Keeps empty pieces, so positions stay meaningful: "a,,b" split at a comma gives "a", "" and "b".
// An empty text gives one empty piece, not an empty list.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Reverses Split for the same separator; an empty list gives an empty text.
std::string JoinWith(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The text of a member whose key may hold dots (a flat key, not a path).
std::string MemberText(const loose::Object& row, const std::string& key) {
  auto it = row.Members().find(key);
  if (it == row.Members().end()) return "";
  // A missing key and a value that has no string form both read as empty, so callers treat the two
  // alike.
  return cast::TryString(it->second).value_or("");
}

// Drops one leading "@" at most: "@cams" becomes "cams", and "cams" stays as it is.
std::string_view StripAt(std::string_view s) { return s.starts_with('@') ? s.substr(1) : s; }

engine::JoinCondition JoinCond(const QueryJoinCondition& c) {
  engine::JoinCondition out;
  out.Left = c.Left.value_or("");
  out.Right = c.Right.value_or("");
  out.JoinOperator = c.Operator;
  out.Condition = c.Condition.value_or("");
  return out;
}

// An absent list and an empty one both give an empty result; the callers refuse a join that has
// neither conditions nor groups before they get here.
std::vector<engine::JoinCondition> JoinConds(const std::optional<std::vector<QueryJoinCondition>>& cs) {
  std::vector<engine::JoinCondition> out;
  if (cs) {
    for (const auto& c : *cs) out.push_back(JoinCond(c));
  }
  return out;
}

std::vector<engine::JoinConditionGroup> JoinGroups(const std::optional<std::vector<QueryJoinConditionGroup>>& gs) {
  std::vector<engine::JoinConditionGroup> out;
  if (gs) {
    for (const auto& g : *gs) {
      engine::JoinConditionGroup eg;
      for (const auto& c : g.Conditions) eg.Conditions.push_back(JoinCond(c));
      eg.GroupOperator = g.GroupOperator.value_or("");
      out.push_back(std::move(eg));
    }
  }
  return out;
}

template <class T>
bool Empty(const std::optional<std::vector<T>>& v) {
  return !v || v->empty();
}

// Reads a two-digit (or n-digit) decimal number at s[pos].
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bounds test comes before any character is read. On failure out may hold a partial number,
  // so callers use it only when the result is true.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Whether Unix seconds fit the engine's instants (nanoseconds in 64 bits: the years 1678 to 2262),
// with a day to spare.
bool InstantRange(int64_t unix_seconds) {
  // The limit is 9223372036 - 86400 = 9223285636 seconds. The spare day leaves room for the time
  // of day and the fraction, which are added after the check on a date.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 86400;
  return unix_seconds > -kLimit && unix_seconds < kLimit;
}

}  // namespace

// A phrase with its own wildcard is passed on as written; any other is matched anywhere in the
// text. "gate" becomes "%gate%", while "gate*" stays "gate*".
std::string BuildSearchClause(std::string_view phrase) {
  if (phrase.find_first_of("*?") != std::string_view::npos) return std::string(phrase);
  return fmt::format("%{}%", phrase);
}

// Tries RFC 3339 first and keeps its offset, then falls back to the compact form, whose offset
// stays at its default. If both fail, the error reported is the one from the compact form.
Result<engine::ZonedTime> ParseTimeString(std::string_view text) {
  int offset = 0;
  if (auto t = Time::ParseRFC3339(text, &offset)) {
    // The range check must precede the conversion below, since seconds scaled to nanoseconds would
    // overflow 64 bits for a far-off year.
    if (!InstantRange(t->Unix())) return Fail(Errorf("failed to parse time string '{}': year out of range", text));
    engine::ZonedTime z;
    z.instant = engine::Instant(std::chrono::seconds(t->Unix())) + std::chrono::nanoseconds(t->Nanosecond());
    z.offset = std::chrono::seconds(offset);
    return z;
  }
  // 20240301T101500[.fraction], UTC.
  auto compact = [&]() -> Result<engine::ZonedTime> {
    int y, mo, d, h, mi, s;
    // The length test comes first and short-circuits, so text[8] is read only when the 15
    // characters of date, "T" and time are there.
    if (text.size() < 15 || !Digits(text, 0, 4, y) || !Digits(text, 4, 2, mo) || !Digits(text, 6, 2, d) ||
        text[8] != 'T' || !Digits(text, 9, 2, h) || !Digits(text, 11, 2, mi) || !Digits(text, 13, 2, s)) {
      return Fail(Errorf("cannot parse {:?} as \"20060102T150405\"", std::string(text)));
    }
    int64_t nanos = 0;
    if (text.size() > 15) {
      // A fraction needs a dot and one to nine digits: 15 characters of time, the dot and nine
      // digits make 25. A lone trailing dot is refused.
      if (text[15] != '.' || text.size() == 16 || text.size() > 25) {
        return Fail(Errorf("extra text: {:?}", std::string(text.substr(15))));
      }
      // The first digit counts hundreds of millions of nanoseconds and each next one a tenth of
      // that. For ".25" the sum is 2 * 100000000 + 5 * 10000000 = 250000000.
      int64_t scale = 100000000;
      for (size_t i = 16; i < text.size(); ++i, scale /= 10) {
        char c = text[i];
        if (c < '0' || c > '9') return Fail(Errorf("extra text: {:?}", std::string(text.substr(15))));
        nanos += (c - '0') * scale;
      }
    }
    // Digits yields no negative numbers, so the hour, minute and second need only an upper bound.
    // A leap second written as 60 is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) {
      return Fail(Errorf("parsing time {:?}: value out of range", std::string(text)));
    }
    using namespace std::chrono;
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // The check above lets any day up to 31 through; this one knows the month's length and leap
    // years, so 20240229 passes and 20240230 fails.
    if (!ymd.ok()) return Fail(Errorf("parsing time {:?}: day out of range", std::string(text)));
    const auto days = sys_days(ymd).time_since_epoch().count();
    if (!InstantRange(days * 86400)) return Fail(Errorf("parsing time {:?}: year out of range", std::string(text)));
    engine::ZonedTime z;
    z.instant = engine::Instant(seconds(days * 86400)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
    return z;
  };
  auto c = compact();
  if (!c) return Fail(Errorf("failed to parse time string '{}': {}", text, c.error()));
  return c;
}

// An empty bound is left unset rather than treated as an error, so a period may be open at either
// end. One unreadable bound fails the whole period.
Result<engine::TimePeriod> ConvertTimePeriodFromRequest(const TimePeriod& p) {
  engine::TimePeriod out;
  out.Type = p.Type.value_or("");
  out.Timezone = p.TimeZone;
  if (!p.From.empty()) {
    auto t = ParseTimeString(p.From);
    if (!t) return Fail(t.error());
    out.From = *t;
  }
  if (!p.To.empty()) {
    auto t = ParseTimeString(p.To);
    if (!t) return Fail(t.error());
    out.To = *t;
  }
  return out;
}

// Decides the engine type from the JSON type, because the engine gets a typed value and not the
// raw text. An empty text reads as null, and the nesting depth of the parsed value is capped.
Result<engine::Value> ClauseValue(const zc::json::RawMessage& raw) {
  boost::system::error_code ec;
  bj::parse_options opts;
  opts.max_depth = zc::json::kMaxDepth;
  bj::value v = bj::parse(raw.text.empty() ? std::string_view("null") : std::string_view(raw.text), ec, {}, opts);
  if (ec) return Fail(Errorf("failed to read clause value: {}", ec.message()));
  bool finite = true;
  switch (v.kind()) {
    case bj::kind::int64:
      return engine::Value(v.get_int64());
    case bj::kind::uint64: {
      // Beyond a signed integer: read as a double, as the decimal text would be.
      return engine::Value(static_cast<double>(v.get_uint64()));
    }
    case bj::kind::double_:
      // A number too large for a double would turn into infinity, so it is reported as out of
      // range together with its original text.
      if (!std::isfinite(v.get_double())) {
        return Fail(Errorf("failed to convert numeric clause value to float64: strconv.ParseFloat: parsing {:?}: "
                           "value out of range",
                           raw.text));
      }
      return engine::Value(v.get_double());
    case bj::kind::array: {
      // Only numbers that stand directly in the list become texts: [7, "a"] gives "7" and "a". A
      // lone 7 outside a list stays an integer.
      loose::List items;
      for (const auto& item : v.get_array()) {
        if (item.is_number()) {
          items.emplace_back(bj::serialize(item));  // numbers in lists stay decimal texts
        } else {
          items.push_back(loose::FromBoost(item, finite));
        }
      }
      return engine::Value(std::move(items));
    }
    default:
      return loose::FromBoost(v, finite);
  }
}

namespace {

// Copies clauses, period and search text into out; an empty Error means success. It never touches
// the team or the domains, so a request cannot change what the claims have set. On failure out may
// be half filled, and the callers drop it.
zc::Error ApplyCommonFilterSettings(engine::Filter& out, const std::optional<Filter>& f) {
  if (!f) return {};
  // Checked before the loop so that an oversized list costs no parsing. QueryAt tests the same
  // limit earlier for its own filter, but this function is also reached by other paths.
  if (f->Clauses && f->Clauses->size() > kMaxClauses) {
    return NewError(fmt::format("too many clauses: at most {}", kMaxClauses));
  }
  if (f->Clauses) {
    for (const auto& c : *f->Clauses) {
      engine::Clause ec;
      ec.Field = c.Field.value_or("");
      ec.Operation = c.Op.value_or("");
      ec.Prefix = c.Prefix;
      auto v = ClauseValue(c.Value);
      if (!v) return v.error();
      ec.Value = std::move(*v);
      out.Clauses.push_back(std::move(ec));
    }
  }
  if (f->Period) {
    auto p = ConvertTimePeriodFromRequest(*f->Period);
    if (!p) return p.error();
    out.Period = std::move(*p);
  }
  out.Search = f->Search;
  return {};
}

}  // namespace

Result<engine::Filter> ConvertFilterFromRequest(const std::optional<Filter>& f, const auth::ZarnexDataClaims& c,
                                                std::string_view table) {
  // Every table is read within the caller's tenant: "statuses" by team and domains, the audit
  // tables by the team (the full-audit right lifts only the limit to the caller's own entries),
  // any other table by the domains; the engine picks what confines the table it reads.
  (void)table;
  engine::Filter out;
  out.TeamID = c.TeamID;
  out.Domains = c.Domains;
  // Claims may carry a list of domains or a single domain id. The single id is used only when the
  // list is empty, and 0 counts as no domain.
  if (out.Domains.empty() && c.DomainID != 0) out.Domains.push_back(c.DomainID);
  if (auto err = ApplyCommonFilterSettings(out, f); err) return Fail(err);
  return out;
}

// Accepts the table and its "_status" view in any letter case, so "Audit_Events_STATUS" is an
// audit table too. Callers rely on this to choose the audit filter.
bool IsAuditTable(std::string_view table) {
  constexpr std::string_view kAudit = "audit_events";
  constexpr std::string_view kView = "_status";
  // The exact length is tested first, so substr never starts past the end and a longer name that
  // merely begins the same way does not match.
  if (table.size() == kAudit.size() + kView.size() && EqualFold(table.substr(kAudit.size()), kView)) {
    table = table.substr(0, kAudit.size());
  }
  return EqualFold(table, kAudit);
}

// Without the full-audit right, a clause that matches the caller's own name is added to f itself,
// so pass a copy if the request must stay unchanged. The team is not set here; AuditFilter does
// that afterwards.
Result<engine::Filter> ConvertAuditFilterFromRequest(std::optional<Filter>& f, const auth::ZarnexDataClaims& c,
                                                     const Account& user) {
  engine::Filter out;
  if (!c.Permissions.CanViewFullAudit) {
    if (!f) f = Filter{};
    if (!f->Clauses) f->Clauses.emplace();
    Clause own;
    own.Field = "audit.user.name";
    own.Op = "eq";
    std::string v;
    // ClauseValue will parse this text as JSON, so the name has to be written as a JSON string and
    // not pasted in raw.
    zc::json::Writer w(v);
    w.String(user.Name);
    own.Value.text = std::move(v);
    f->Clauses->push_back(std::move(own));
  }
  // Runs after the own-name clause is added, so that clause is converted together with the
  // requested ones.
  if (auto err = ApplyCommonFilterSettings(out, f); err) return Fail(err);
  return out;
}

// Checks that the parts of a field do not contradict each other, then copies them. Operands of an
// expression or a downsampling are fields themselves, so it calls itself for them and passes on
// the first refusal.
Conversion<engine::QueryField> Converter::Field(const QueryField& f) const {
  if (!f.Field.empty() && (f.Expression || f.Downsampling)) {
    return Refuse("only field name or expression or downsampling can be specified same time");
  }
  if (f.Field.empty() && f.Distinct) return Refuse("distinct without field name can't be specified");
  if ((f.Expression || f.Downsampling) && !f.AggregationFunc.empty()) {
    return Refuse("aggregation function can't be applied to expression or downsampling");
  }
  engine::QueryField out;
  out.Field = f.Field;
  out.Alias = f.Alias;
  out.Prefix = f.Prefix;
  out.Distinct = f.Distinct;
  out.AggregationFunc = f.AggregationFunc;
  out.BuiltinFunc = f.BuiltinFunc;
  if (f.TimeInterval) {
    out.TimeInterval.Type = f.TimeInterval->Type;
    out.TimeInterval.Value = f.TimeInterval->Value;
  }
  if (f.Expression) {
    auto e = std::make_shared<engine::QueryFieldExpression>();
    // A missing operand is converted as an empty field instead of being refused here.
    auto l = Field(f.Expression->Left.value_or(QueryField{}));
    if (auto* err = std::get_if<ConversionError>(&l)) return *err;
    auto r = Field(f.Expression->Right.value_or(QueryField{}));
    if (auto* err = std::get_if<ConversionError>(&r)) return *err;
    e->Left = std::get<engine::QueryField>(std::move(l));
    e->Right = std::get<engine::QueryField>(std::move(r));
    e->Operator = f.Expression->Operator.value_or("");
    e->Alias = f.Expression->Alias;
    // The operands sit behind a shared pointer because a field that contains fields cannot hold
    // them by value.
    out.Expression = std::move(e);
  }
  if (f.Downsampling) {
    auto d = std::make_shared<engine::Downsampling>();
    auto first = Field(f.Downsampling->First.value_or(QueryField{}));
    if (auto* err = std::get_if<ConversionError>(&first)) return *err;
    auto second = Field(f.Downsampling->Second.value_or(QueryField{}));
    if (auto* err = std::get_if<ConversionError>(&second)) return *err;
    d->First = std::get<engine::QueryField>(std::move(first));
    d->Second = std::get<engine::QueryField>(std::move(second));
    d->Number = f.Downsampling->Number.value_or(0);
    out.Downsampling = std::move(d);
  }
  return out;
}

// Fills in a missing prefix for Postgres and Timescale only, and a prefix from the request wins.
// The candidates are tried in order: the table, the alias of the joined subquery, the alias of the
// source subquery. With none of them the prefix stays empty.
void Converter::Prefix(engine::QueryField& f, const rest::Query& q) const {
  if (dialect_ != Dialect::Postgres && dialect_ != Dialect::Timescale) return;
  if (!f.Prefix.empty()) return;
  if (!q.Table.empty()) {
    f.Prefix = q.Table;
  } else if (q.JoinSubquery && q.JoinSubquery->Alias && !q.JoinSubquery->Alias->empty()) {
    f.Prefix = std::string(StripAt(*q.JoinSubquery->Alias));
  } else if (!q.SubqueryAlias.empty()) {
    f.Prefix = std::string(StripAt(q.SubqueryAlias));
  }
}

// Converts the set with QueryAt one level deeper, so the claims and the nesting limit hold there
// too. No descriptors are passed, so a search text inside the set adds no search clauses.
Conversion<engine::RelationToSet> Converter::Relation(const QueryRelationToSet& r, const auth::ZarnexDataClaims& c,
                                                     int depth) const {
  engine::RelationToSet out;
  out.Fields = r.Fields;
  out.Relation = r.Relation.value_or("");
  if (r.Set) {
    auto set = QueryAt(*r.Set, c, nullptr, depth + 1);
    if (auto* err = std::get_if<ConversionError>(&set)) return *err;
    out.Set = std::get<Converted>(set).query;
  }
  return out;
}

Conversion<engine::Filter> Converter::AuditFilter(const std::optional<Filter>& request,
                                                 const auth::ZarnexDataClaims& c) const {
  // The caller's own entries need the caller's name; without an account service only a caller
  // with the full-audit right reads audit entries.
  std::optional<Account> account;
  // With an account service the lookup is made even for a caller with the full-audit right, and a
  // failed lookup then refuses the request. Without a service, a caller lacking that right takes
  // the failing branch.
  if (accounts_ || !c.Permissions.CanViewFullAudit) {
    Result<std::optional<Account>> got = accounts_ ? accounts_->GetUserByID(Context(), c.UserID)
                                                   : Result<std::optional<Account>>(Fail(NewError("no account service")));
    if (!got) {
      logger::Log().WithError(got.error()).Error("failed to get user by id");
      return Refuse("failed to get user by id");
    }
    account = *got;
  }
  // A lookup can succeed and still find nobody. The own-entries clause would then have no name to
  // match, so the query is refused.
  if (!c.Permissions.CanViewFullAudit && !account) {
    logger::Log().Error("failed to get user by id: no such user");
    return Refuse("failed to get user by id");
  }
  // ConvertAuditFilterFromRequest may add a clause to its argument, so it works on a copy and the
  // request stays const.
  std::optional<Filter> own = request;
  auto f = ConvertAuditFilterFromRequest(own, c, account.value_or(Account{}));
  if (!f) {
    logger::Log().WithError(f.error()).Error("failed to apply audit filter for user");
    return Refuse("failed to apply audit filter for user");
  }
  // Audit entries are the team's, with or without the full-audit right: the engine confines the
  // table by this team.
  f->TeamID = c.TeamID;
  return std::move(*f);
}

// A plain joined table has no filter of its own. For an audit table and a caller without the
// full-audit right, the table is therefore replaced by a subquery that selects only the caller's
// entries. Other joins are returned as they came.
Conversion<engine::Join> Converter::JoinOfTable(engine::Join j, const auth::ZarnexDataClaims& c) const {
  if (!IsAuditTable(j.Table) || c.Permissions.CanViewFullAudit) return j;
  auto f = AuditFilter(std::nullopt, c);
  if (auto* err = std::get_if<ConversionError>(&f)) return *err;
  auto own = engine::NewQuery();
  own->FromTable(j.Table).Where(std::get<engine::Filter>(std::move(f)));
  // The default alias is taken from the table name, so it must be set before the name is cleared:
  // "audit_events" gives "@audit_events". An alias from the request is kept.
  if (j.Alias.empty()) j.Alias = "@" + j.Table;
  j.Table.clear();
  j.Query = std::move(own);
  return j;
}

Conversion<Converted> Converter::Query(const rest::Query& q, const auth::ZarnexDataClaims& c,
                                       const engine::EventsFieldsDescriptors* descriptors) const {
  return QueryAt(q, c, descriptors, 0);
}

// Does the work for the top query and the nested ones. The checks come first so that a bad request
// is refused before any account lookup or conversion. At each level the claims are applied again,
// because a nested query reads its own table.
Conversion<Converted> Converter::QueryAt(const rest::Query& q, const auth::ZarnexDataClaims& c,
                                         const engine::EventsFieldsDescriptors* descriptors, int depth) const {
  // The top query has depth 0 and each nested one adds 1, so kMaxNesting levels are allowed below
  // the top. This also bounds the recursion.
  if (depth > kMaxNesting) return Refuse(fmt::format("queries nested too deep: at most {} levels", kMaxNesting));
  if (q.Table.empty() && !q.Subquery) return Refuse("table or subquery should be specified");
  if (q.Fields.empty()) return Refuse("at least one field should be specified");
  // A request for a bare table must at least bring a filter, even an empty one, unless a subquery,
  // a joined subquery or a relation narrows it.
  if (!q.Filter && !q.Subquery && !q.JoinSubquery && Empty(q.RelatesToSet)) {
    return Refuse("filter or at least one relation to set should be specified");
  }
  // Bounds of one request: its rows and its work.
  if (q.Limit < 0 || q.Limit > kMaxLimit) return Refuse(fmt::format("limit out of range: 0 to {}", kMaxLimit));
  if (q.Offset < 0) return Refuse("offset must not be negative");
  if (q.Fields.size() > kMaxFields) return Refuse(fmt::format("too many fields: at most {}", kMaxFields));
  if (q.Filter && q.Filter->Clauses && q.Filter->Clauses->size() > kMaxClauses) {
    return Refuse(fmt::format("too many clauses: at most {}", kMaxClauses));
  }
  // A caller without any domain gets a default Converted and not a refusal, so the code that uses
  // the result has to expect one without a built query.
  if (q.Table != "audit_events" && c.Domains.empty() && c.DomainID == 0) return Converted{};

  Converted out;
  auto query = engine::NewQuery();
  if (q.CountRows.value_or(false)) query->CountRows();
  if (q.Distinct) query->Distinct();
  if (!Empty(q.DistinctOn)) {
    std::vector<engine::QueryField> on;
    for (const auto& f : *q.DistinctOn) {
      auto ef = Field(f);
      if (auto* err = std::get_if<ConversionError>(&ef)) return *err;
      on.push_back(std::get<engine::QueryField>(std::move(ef)));
    }
    query->DistinctOn(std::move(on));
  }
  std::vector<engine::QueryField> fields;
  for (const auto& f : q.Fields) {
    auto ef = Field(f);
    if (auto* err = std::get_if<ConversionError>(&ef)) return *err;
    auto field = std::get<engine::QueryField>(std::move(ef));
    // The settings record which extra data the selected fields call for. They follow the fields of
    // this level alone; from a nested conversion only the query is taken.
    if (field.Field == "snapshot_url" || field.Field == "original_snapshot_url" || field.Field == "rectangle.x") {
      out.settings.LoadSnapshots = true;
    }
    if (field.Field == "thumbnail_url") out.settings.LoadThumbnails = true;
    if (field.Field == "listedItem.item_id") out.settings.LoadMetainfo = true;
    Prefix(field, q);
    fields.push_back(std::move(field));
  }
  query->Select(fields);

  // A table gets a filter even when the request has none, since the filter carries the team and
  // domains. With only a subquery as source and no filter this is skipped, as the nested query
  // applies its own.
  if (q.Filter || !q.Table.empty()) {
    engine::Filter filter;
    // The status view of the audit table holds the same entries, whatever letters name it.
    if (IsAuditTable(q.Table)) {
      auto f = AuditFilter(q.Filter, c);
      if (auto* err = std::get_if<ConversionError>(&f)) return *err;
      filter = std::get<engine::Filter>(std::move(f));
    } else {
      auto f = ConvertFilterFromRequest(q.Filter, c, q.Table);
      if (!f) {
        logger::Log().WithError(f.error()).Error("failed to apply default filter");
        // The cause goes to the log, and the requester sees only a general message.
        return Refuse("failed to apply default filter");
      }
      filter = std::move(*f);
    }
    // The search text becomes one clause for each selected field that can hold text. Fields
    // without a descriptor are skipped, and without descriptors no clause is added at all.
    if (!filter.Search.empty() && descriptors) {
      std::string pattern = BuildSearchClause(filter.Search);
      for (const auto& f : fields) {
        auto d = descriptors->find(f.Field);
        if (d == descriptors->end()) continue;
        const auto& type = d->second.Type;
        if (type == "number" || type == "datetime" || type == "composite" || type == "datetimeperiod") continue;
        // A set whose values are numbers or times (the domains' ids) holds no text to match.
        const auto& of = d->second.ResultType;
        if (type == "set" && (of == "number" || of == "datetime")) continue;
        filter.AddSearchClause(f.Field, engine::Value(pattern));
      }
    }
    // The timezone must be copied before the filter is moved into the query on the next line.
    std::string zone = filter.Period ? filter.Period->Timezone : std::string();
    query->Where(std::move(filter));
    if (result_timezone_ && !zone.empty()) query->WithResultTimezone(zone);
  }

  if (q.Subquery) {
    auto sub = QueryAt(*q.Subquery, c, descriptors, depth + 1);
    if (auto* err = std::get_if<ConversionError>(&sub)) return *err;
    query->FromSubquery(std::get<Converted>(sub).query, q.SubqueryAlias);
  } else {
    query->FromTable(q.Table);
  }

  if (!Empty(q.RelatesToSet)) {
    std::vector<engine::RelationToSet> relations;
    for (const auto& r : *q.RelatesToSet) {
      auto er = Relation(r, c, depth);
      if (auto* err = std::get_if<ConversionError>(&er)) return *err;
      relations.push_back(std::get<engine::RelationToSet>(std::move(er)));
    }
    query->RelatesToSet(std::move(relations));
  }
  if (!Empty(q.GroupBy)) query->GroupBy(*q.GroupBy);
  // Having takes effect only with a non-empty operation; otherwise it is ignored without an error.
  if (q.Having && q.Having->Op && !q.Having->Op->empty()) {
    auto hf = Field(q.Having->Field.value_or(QueryField{}));
    if (auto* err = std::get_if<ConversionError>(&hf)) return *err;
    engine::Having h;
    h.Field = std::get<engine::QueryField>(std::move(hf));
    h.Operation = *q.Having->Op;
    h.Prefix = q.Having->Prefix;
    boost::system::error_code ec;
    bj::value hv = bj::parse(q.Having->Value.text.empty() ? std::string_view("null") : q.Having->Value.text, ec);
    // A value that is not valid JSON gives an empty engine value instead of a refusal, and an
    // empty text reads as null.
    bool finite = true;
    // A number stays in its decimal text here.
    h.Value = ec ? engine::Value() : hv.is_number() ? engine::Value(q.Having->Value.text) : loose::FromBoost(hv, finite);
    query->Having(std::move(h));
  }
  query->Limit(q.Limit);
  query->Offset(q.Offset);
  if (!Empty(q.OrderBy)) {
    std::vector<engine::Sort> sorts;
    for (const auto& s : *q.OrderBy) sorts.push_back(engine::Sort{s.Field.value_or(""), s.Desc, false});
    query->OrderBy(std::move(sorts));
  }
  const std::string kNoCondition = "at least one join condition or condition group should be specified";
  if (q.JoinTable) {
    if (Empty(q.JoinTable->Conditions) && Empty(q.JoinTable->ConditionGroups)) return Refuse(kNoCondition);
    engine::Join j;
    j.Type = q.JoinTable->JoinType.value_or("");
    j.Table = q.JoinTable->Table.value_or("");
    j.Conditions = JoinConds(q.JoinTable->Conditions);
    // The table passes through JoinOfTable so that an audit table is narrowed for a caller without
    // the full-audit right.
    auto joined = JoinOfTable(std::move(j), c);
    if (auto* err = std::get_if<ConversionError>(&joined)) return *err;
    query->Joins({std::get<engine::Join>(std::move(joined))});
  }
  if (q.JoinSubquery) {
    if (Empty(q.JoinSubquery->Conditions) && Empty(q.JoinSubquery->ConditionGroups)) return Refuse(kNoCondition);
    engine::Join j;
    if (q.JoinSubquery->Subquery) {
      auto sub = QueryAt(*q.JoinSubquery->Subquery, c, descriptors, depth + 1);
      if (auto* err = std::get_if<ConversionError>(&sub)) return *err;
      j.Query = std::get<Converted>(sub).query;
    }
    j.Type = q.JoinSubquery->JoinType.value_or("");
    j.Alias = q.JoinSubquery->Alias.value_or("");
    j.Conditions = JoinConds(q.JoinSubquery->Conditions);
    j.ConditionGroups = JoinGroups(q.JoinSubquery->ConditionGroups);
    query->Joins({std::move(j)});
  }
  if (!Empty(q.Joins)) {
    std::vector<engine::Join> joins;
    for (const auto& e : *q.Joins) {
      if (Empty(e.Conditions) && Empty(e.ConditionGroups)) return Refuse(kNoCondition);
      // Each join needs a source. If both are given, the query branch below is taken and the table
      // name is copied along.
      if (e.Table.empty() && !e.Query) return Refuse("query or table should be specified for join");
      engine::Join j;
      j.Type = e.Type.value_or("");
      j.Alias = e.Alias;
      j.Table = e.Table;
      j.Conditions = JoinConds(e.Conditions);
      j.ConditionGroups = JoinGroups(e.ConditionGroups);
      if (e.Query) {
        // A nested query needs no JoinOfTable, because QueryAt already applies the audit or tenant
        // filter to the table it reads.
        auto sub = QueryAt(*e.Query, c, descriptors, depth + 1);
        if (auto* err = std::get_if<ConversionError>(&sub)) return *err;
        j.Query = std::get<Converted>(sub).query;
      } else {
        auto joined = JoinOfTable(std::move(j), c);
        if (auto* err = std::get_if<ConversionError>(&joined)) return *err;
        j = std::get<engine::Join>(std::move(joined));
      }
      joins.push_back(std::move(j));
    }
    query->Joins(std::move(joins));
  }
  out.query = std::move(query);
  return out;
}

// Converts the queries in request order, so item i belongs to query i. The first refusal fails the
// whole batch. No descriptors are passed, so search texts add no clauses here.
Conversion<std::vector<BatchItem>> Converter::Queries(const std::vector<rest::Query>& qs,
                                                      const auth::ZarnexDataClaims& c) const {
  if (qs.size() > kMaxBatchQueries) {
    return Refuse(fmt::format("too many queries in a batch: at most {}", kMaxBatchQueries));
  }
  std::vector<BatchItem> out;
  out.reserve(qs.size());
  for (const auto& q : qs) {
    auto conv = Query(q, c, nullptr);
    if (auto* err = std::get_if<ConversionError>(&conv)) return *err;
    auto& ok = std::get<Converted>(conv);
    out.push_back(BatchItem{ok.query, ok.settings});
  }
  return out;
}

// Widens the camera clause by the given ids and edits the map in place. No value means success. On
// an error the clause is left as it was, since its value is checked before anything is changed.
std::optional<ConversionError> AppendSitesCamerasToClauses(std::map<std::string, Clause>& clauses,
                                                           const std::vector<std::string>& ids) {
  auto list_text = [](const std::vector<std::string>& items) {
    std::string out;
    zc::json::Writer w(out);
    w.BeginArray();
    for (const auto& i : items) w.String(i);
    w.EndArray();
    return out;
  };
  auto it = clauses.find("camera");
  if (it == clauses.end()) {
    Clause c;
    c.Field = "camera";
    c.Op = "in";
    c.Value.text = list_text(ids);
    clauses["camera"] = std::move(c);
    return std::nullopt;
  }
  Clause& c = it->second;
  boost::system::error_code ec;
  bj::value v = bj::parse(c.Value.text.empty() ? std::string_view("null") : c.Value.text, ec);
  // The value as it appears in an error message: a string without its quotes, other JSON in
  // compact form, and unreadable text as it came.
  std::string shown = ec ? c.Value.text : (v.is_string() ? std::string(v.get_string()) : bj::serialize(v));
  if (c.Op == "in") {
    if (ec || !v.is_array()) return ConversionError{fmt::format("invalid clause value {} for IN operation", shown)};
    // The new ids go behind the present ones and duplicates are kept: ["c1"] with ids c1 and c2
    // becomes ["c1","c1","c2"].
    for (const auto& id : ids) v.get_array().emplace_back(id);
    c.Value.text = bj::serialize(v);
  } else if (c.Op == "eq") {
    if (ec || !v.is_string()) return ConversionError{fmt::format("invalid clause value {} for EQ operation", shown)};
    // One camera plus more ids no longer fits "eq", so the clause turns into "in": "c1" with ids
    // c2 and c3 becomes ["c2","c3","c1"]. Clauses with other operations are left alone.
    std::vector<std::string> items = ids;
    items.emplace_back(v.get_string());
    c.Op = "in";
    c.Value.text = list_text(items);
  }
  return std::nullopt;
}

// Collects the group ids that the request itself filters by. The set is empty without a
// "camera.group" clause or when its value is not a list, and FilterCameraGroupIDs takes an empty
// set as no restriction.
std::set<std::string> AllowedCameraGroups(const std::optional<Filter>& f) {
  std::set<std::string> out;
  if (!f || !f->Clauses) return out;
  for (const auto& c : *f->Clauses) {
    if (c.Field.value_or("") != "camera.group") continue;
    boost::system::error_code ec;
    bj::value v = bj::parse(c.Value.text.empty() ? std::string_view("null") : c.Value.text, ec);
    if (!ec && v.is_array()) {
      for (const auto& item : v.get_array()) {
        if (item.is_string()) out.emplace(item.get_string());  // other items are not group ids
      }
    }
    return out;  // only the first such clause counts
  }
  return out;
}

// Keeps only the allowed ids in each row, in their old order. With a and c allowed, a row holding
// a, b and c keeps a and c; a row with no allowed id gets an empty text.
void FilterCameraGroupIDs(engine::Rows& rows, const std::set<std::string>& allowed) {
  if (allowed.empty()) return;
  for (auto& row : rows) {
    std::vector<std::string> kept;
    for (auto& id : Split(MemberText(row, "camera_group_id"), kUnitSeparator)) {
      if (allowed.contains(id)) kept.push_back(std::move(id));
    }
    row.Put("camera_group_id", JoinWith(kept, kUnitSeparator));
  }
}

// Removes the default group from rows that also belong to another group. A row whose only group is
// the default one keeps it, so no camera ends up without a group.
void FilterDefaultCameraGroup(engine::Rows& rows) {
  for (auto& row : rows) {
    std::string groups = MemberText(row, "camera.group");
    if (groups.empty()) continue;
    auto ids = Split(groups, kUnitSeparator);
    if (ids.size() < 2) continue;
    auto at = std::find(ids.begin(), ids.end(), kDefaultCameraGroup);
    if (at == ids.end()) continue;
    // Ids and names are parallel lists, so the position links them. It must be computed before the
    // erase, which invalidates the iterator: with the default id at position 1, the name at
    // position 1 goes too.
    size_t pos = static_cast<size_t>(at - ids.begin());
    ids.erase(at);
    row.Put("camera.group", JoinWith(ids, kUnitSeparator));
    std::string names = MemberText(row, "camera.group.name");
    if (names.empty()) continue;
    auto parts = Split(names, kUnitSeparator);
    // The name list may be shorter than the id list; then there is no matching name to remove and
    // the names stay unchanged.
    if (pos < parts.size()) {
      parts.erase(parts.begin() + static_cast<ptrdiff_t>(pos));
      row.Put("camera.group.name", JoinWith(parts, kUnitSeparator));
    }
  }
}

// Writes the time as a quoted JSON string with exactly three decimals; an absent time is written
// as the default Time.
json::RawMessage LastActivityTimeJSON(const std::optional<Time>& t) {
  const Time at = t.value_or(Time{});
  std::string text = at.FormatRFC3339();  // whole seconds, in UTC: "...:05Z"
  // The text ends in "Z", so the decimals go in just before the last character. 42999999
  // nanoseconds are cut, not rounded, to 42 and padded, which turns ":05Z" into ":05.042Z".
  text.insert(text.size() - 1, fmt::format(".{:03d}", at.Nanosecond() / 1'000'000));
  return json::RawMessage{"\"" + text + "\""};
}

}  // namespace zc::data::query::rest
