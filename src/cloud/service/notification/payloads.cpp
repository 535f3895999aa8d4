/*
 * Builds the push payloads for one device registration and wraps them in notification records for
 * APNs or FCM. CreateNotification completes a copy of the event data and picks the builder by
 * device type; the builder renders the templates against a dictionary made from that data and
 * assembles the JSON. Long texts are then cut so that the encoded payload fits the size limit, and
 * Record makes the record. Domain events go straight to JSON without templates, while the snooze
 * and clear methods only prepare parameters. FCM messages that are not "clear" also carry an
 * encrypted unsubscribe token, which ParseUnsubscribeToken takes apart again.
 */
#include "cloud/service/notification/payloads.h"

#include <charconv>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "cloud/service/notification/texts.h"
#include "cloud/util/urlmap.h"
#include "cloud/util/timeutil.h"
#include "cloud/util/tmpl.h"
#include "common/crypto/encryption.h"
#include "common/logjson.h"
#include "common/strings.h"
#include "common/time/layout.h"
#include "common/utf8.h"

namespace zc::service::notification {

namespace bj = boost::json;

namespace {

// Added to the current time when an unsubscribe token is made; the sum is stored inside the token.
constexpr std::chrono::seconds kUnsubscribeTokenLifetime{3600};

// The pointer form of any_cast gives null for another type where the reference form would throw.
// The type must match exactly: a stored int is not found as int64_t, which is why AsInteger tries
// each width in turn.
template <class T>
const T* Get(const std::any& v) {
  return std::any_cast<T>(&v);
}

// A value that holds an integer of any width, as int64 (unsigned values that do not fit stay
// unsigned in uout).
bool AsInteger(const std::any& v, int64_t& out, uint64_t& uout, bool& is_unsigned) {
  is_unsigned = false;
// Each use tests one type and returns from AsInteger on a match. An unsigned 5 goes to out; an
// unsigned 9223372036854775808, one above INT64_MAX, goes to uout with is_unsigned set, since the
// cast to int64_t would turn it negative.
#define ZC_TRY_INT(T)                                   \
  if (const T* p = Get<T>(v)) {                         \
    if constexpr (std::is_unsigned_v<T>) {              \
      if (static_cast<uint64_t>(*p) > INT64_MAX) {      \
        is_unsigned = true;                             \
        uout = static_cast<uint64_t>(*p);               \
        return true;                                    \
      }                                                 \
    }                                                   \
    out = static_cast<int64_t>(*p);                     \
    return true;                                        \
  }
  ZC_TRY_INT(int)
  ZC_TRY_INT(int64_t)
  ZC_TRY_INT(long long)
  ZC_TRY_INT(unsigned)
  ZC_TRY_INT(uint64_t)
  ZC_TRY_INT(unsigned long long)
  ZC_TRY_INT(int16_t)
  ZC_TRY_INT(uint16_t)
  ZC_TRY_INT(int8_t)
  ZC_TRY_INT(uint8_t)
#undef ZC_TRY_INT
  return false;
}

// Gives null when v holds no text. The result points either into v or into hold, so both must
// outlive its use. A null const char* reads as the empty text.
const std::string* AsText(const std::any& v, std::string& hold) {
  if (const auto* s = Get<std::string>(v)) return s;
  if (const auto* s = Get<std::string_view>(v)) return &(hold = std::string(*s));
  if (const auto* s = Get<const char*>(v)) return &(hold = *s ? *s : "");
  return nullptr;
}

// Declared ahead because maps and lists call back into it for their elements.
bj::value ToJSONValue(const std::any& v, int depth = 0);

bj::object MapToJSON(const util::AnyMap& m, int depth) {
  bj::object o;
  o.reserve(m.size());
  for (const auto& [k, val] : m) o.emplace(k, ToJSONValue(val, depth + 1));  // std::map: byte order
  return o;
}

bj::value ToJSONValue(const std::any& v, int depth) {
  // The depth limit ends the recursion: anything nested more than 64 levels deep becomes null, as
  // an empty value does.
  if (!v.has_value() || depth > 64) return nullptr;
  std::string hold;
  if (const std::string* s = AsText(v, hold)) return bj::string(*s);
  if (const bool* b = Get<bool>(v)) return *b;
  int64_t i = 0;
  uint64_t u = 0;
  bool is_unsigned = false;
  // Both branches are made bj::value first, so an unsigned value above INT64_MAX keeps its sign
  // and size.
  if (AsInteger(v, i, u, is_unsigned)) return is_unsigned ? bj::value(u) : bj::value(i);
  if (const double* d = Get<double>(v)) return *d;
  if (const float* f = Get<float>(v)) return static_cast<double>(*f);
  if (const Time* t = Get<Time>(v)) return bj::string(t->FormatRFC3339Nano());
  // Written as an object, so a missing value stays distinct from an empty one: an unset time zone
  // gives String "" with Valid false.
  if (const NullString* n = Get<NullString>(v)) return bj::object{{"String", n->String}, {"Valid", n->Valid}};
  if (const bj::value* j = Get<bj::value>(v)) return *j;
  if (const util::AnyMap* m = Get<util::AnyMap>(v)) return MapToJSON(*m, depth);
  if (const util::AnyList* l = Get<util::AnyList>(v)) {
    bj::array a;
    for (const auto& e : *l) a.push_back(ToJSONValue(e, depth + 1));
    return a;
  }
  if (const auto* l = Get<std::vector<std::string>>(v)) {
    bj::array a;
    for (const auto& e : *l) a.emplace_back(e);
    return a;
  }
  if (const auto* m = Get<std::map<std::string, std::string>>(v)) {
    bj::object o;
    for (const auto& [k, e] : *m) o.emplace(k, e);
    return o;
  }
  // A type not listed above is written as null and raises no error, so a new kind of event value
  // needs its own case here.
  return nullptr;
}

Result<std::string> Encode(const bj::value& v) { return log::EncodeJSON(v); }

// The most bytes of a payload that both push services take: APNs refuses a larger one (413
// "PayloadTooLarge") and FCM a larger message, so such a push never reaches the phone.
constexpr size_t kMostPushPayload = 4096;

// A text member of a payload, by the keys that lead to it.
using TextPath = std::initializer_list<std::string_view>;

// Walks one key at a time. For aps, alert, body it steps through two objects and ends on the text,
// where o becomes null after the last key. A missing key, or a value in the middle that is no
// object, gives null. The pointer leads into root, so it holds only while root's members stay in
// place.
bj::string* TextAt(bj::object& root, TextPath path) {
  bj::object* o = &root;
  bj::value* v = nullptr;
  for (std::string_view key : path) {
    if (!o) return nullptr;
    auto it = o->find(key);
    if (it == o->end()) return nullptr;
    v = &it->value();
    o = v->if_object();
  }
  return v ? v->if_string() : nullptr;
}

// How many bytes the encoder writes for s (without its quotes).
size_t EncodedSize(std::string_view s) {
  std::string out;
  log::AppendJSONString(out, s);
  return out.size() - 2;
}

// The longest prefix of s, ending on a character boundary, that encodes in at most most bytes.
std::string_view EncodedPrefix(std::string_view s, size_t most) {
  std::string one;
  size_t used = 0, i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t len = utf8::Decode(s, i, cp);
    // A length of 0 is counted as one byte; otherwise the loop would never advance.
    if (len == 0) len = 1;
    one.clear();
    log::AppendJSONString(one, s.substr(i, len));
    // The sizes compared are encoded ones, without the two quotes. With most = 2, the text a"b
    // gives only a: the quote needs two bytes as \", and 1 + 2 is over the limit.
    if (used + one.size() - 2 > most) break;
    used += one.size() - 2;
    i += len;
  }
  return s.substr(0, i);
}

// The payload of root, with the texts at paths shortened until it fits in kMostPushPayload bytes:
// the longest of them are cut to one length, each on a character boundary and ending in "…", so
// that what is shown and what it came from keep their share. A template text is never left with a
// placeholder cut open ("{{" without its "}}"). A payload that would still be too large without
// them (its event data alone) is answered as it is.
Result<std::string> EncodeFitted(bj::object& root, std::initializer_list<TextPath> paths) {
  constexpr std::string_view kEllipsis = "…";
  const size_t ellipsis = EncodedSize(kEllipsis);
  // The payload is encoded and measured anew in each round, because a text just over the cap can
  // gain more from the ellipsis than it loses. After three rounds of cutting the result is
  // returned whatever its size. An encoding error ends the loop at once.
  for (int round = 0;; ++round) {
    auto text = Encode(root);
    if (!text || text->size() <= kMostPushPayload || round == 3) return text;
    const size_t over = text->size() - kMostPushPayload;
    std::vector<std::pair<bj::string*, size_t>> texts;  // with their encoded sizes
    size_t total = 0, longest = 0;
    for (TextPath path : paths) {
      bj::string* t = TextAt(root, path);
      // Missing and empty texts are skipped, so callers can name paths that a given payload does
      // not have.
      if (!t || t->empty()) continue;
      const size_t n = EncodedSize(std::string_view(t->data(), t->size()));
      texts.emplace_back(t, n);
      total += n;
      longest = std::max(longest, n);
    }
    // Too large even without them: the texts are kept whole.
    if (total < over) return text;
    // What cutting every text to cap bytes saves at least, after the ellipses.
    auto saved = [&](size_t cap) {
      size_t sum = 0;
      for (const auto& [t, n] : texts) {
        if (n > cap) sum += n - cap > ellipsis ? n - cap - ellipsis : 0;
      }
      return sum;
    };
    // The largest length that saves enough; none (0) empties every text.
    size_t lo = 0, hi = longest;
    // Binary search for the cap; it works because a larger cap never saves more. With texts of
    // 1000 and 3000 bytes, 500 bytes over and a 3-byte ellipsis, the cap becomes 2497: 3000 - 2497
    // - 3 = 500, and the shorter text stays whole.
    while (lo < hi) {
      // Rounded up, so that lo = mid always makes progress. With lo 4 and hi 5, rounding down
      // would give 4 again and never end.
      const size_t mid = lo + (hi - lo + 1) / 2;
      if (saved(mid) >= over) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    // A cap of 0 means that no positive length saves enough. The texts are then emptied without an
    // ellipsis, which is enough because total is at least over.
    const size_t cap = lo > 0 && saved(lo) >= over ? lo : 0;
    for (auto& [t, n] : texts) {
      if (n <= cap) continue;
      if (cap == 0) {
        t->clear();
        continue;
      }
      std::string_view kept = EncodedPrefix(std::string_view(t->data(), t->size()), cap);
      // Looks at the last "{{" only, as an earlier one that is closed does no harm. "Hi {{.name}}
      // at {{.pl" is cut back to "Hi {{.name}} at ".
      if (const size_t open = kept.rfind("{{");
          open != std::string_view::npos && kept.find("}}", open) == std::string_view::npos) {
        kept = kept.substr(0, open);
      }
      // The cut can also fall between the two braces of an opening "{{", which the search above
      // does not see; the single brace left over goes too.
      if (kept.ends_with('{')) kept.remove_suffix(1);
      *t = bj::string(std::string(kept) + std::string(kEllipsis));
    }
  }
}

// A push record of the registration with its payload, made now.
model::Notification Record(std::string_view type, const model::UserDevice& d, std::string payload) {
  model::Notification n;
  n.NotificationType = std::string(type);
  n.UserDeviceID = d.ID;
  n.Payload = std::move(payload);
  n.CreateTime = util::TimeMachineTimeNow();
  // A registration without a domain is recorded under domain 0.
  n.DomainId = d.DomainID.value_or(0);
  return n;
}

// A decimal 64-bit integer with an optional sign, as Go's strconv.ParseInt reads it, with its
// error texts.
Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars accepts a minus sign but no plus sign, so one plus is taken off first. The
  // error texts still quote s as it was given.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v);
  // Parsing must reach the end of the text, so "12a" is a syntax error. On overflow from_chars
  // still moves past all the digits: a number of twenty nines is reported as out of range, but the
  // same number followed by a letter as a syntax error.
  const bool bad = digits.empty() || digits[0] == '+' || p != end || (digits[0] == '-' && digits.size() == 1);
  if (bad || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(NewError(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", QuoteTimeText(s))));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(NewError(fmt::format("strconv.ParseInt: parsing {}: value out of range", QuoteTimeText(s))));
  }
  return v;
}

std::string DomainEventType(const util::AnyMap& data) {
  auto it = data.find("eventType");
  // "none" stands for event data without an eventType, so that the record's field is never left
  // empty for that reason.
  if (it == data.end()) return "none";
  return DataText(it->second);
}

// The dictionary the templates of one registration run against; adds "timestampUserLocal" to
// data when it holds a "timestamp".
util::AnyMap TemplateDictionary(util::AnyMap& data, const model::UserDevice& d) {
  // The copy is taken before anything is added. serverName and timeZone are set in the dictionary
  // alone, and so do not reach the payload from here; only timestampUserLocal is written back to
  // data.
  util::AnyMap dict = data;
  dict["serverName"] = d.ServerName.value_or("");
  if (auto ts = data.find("timestamp"); ts != data.end()) {
    std::string hold;
    const std::string* text = AsText(ts->second, hold);
    // A timestamp that is not a text is turned into one first instead of being refused.
    std::string local = GetLocalTime(text ? *text : DataText(ts->second), d.Locale.value_or(""),
                                     d.Timezone.value_or(""));
    dict["timestampUserLocal"] = local;
    dict["timeZone"] = d.Timezone.value_or("");
    data["timestampUserLocal"] = std::move(local);
  }
  return dict;
}

struct Rendered {
  std::string title, body, subtitle, category;
};

// Wraps a failure in BadTemplateError, so a template that cannot be run has an error type of its
// own, apart from encoding or token errors.
Result<std::string> Run(std::string_view text, const util::AnyMap& dict) {
  auto out = util::ExecuteTemplate(text, dict);
  if (!out) return Fail(Error(std::make_shared<BadTemplateError>(out.error())));
  return out;
}

// Swaps the two characters of standard base64 that have a meaning in URLs: + becomes - and /
// becomes _. Any = padding is left as it is.
std::string URLSafeBase64(std::span<const uint8_t> bytes) {
  std::string s = encryption::Base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<encryption::Bytes> URLSafeBase64Decode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // The standard characters are refused before the swap; without this, a token written in the
    // standard alphabet would decode as well.
    if (c == '+' || c == '/') return Fail(NewError("illegal base64 data"));
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return encryption::Base64Decode(s);
}

// Works on the absolute offset, so the sign is written once and not repeated in the minutes. An
// offset of -12600 seconds gives 3 hours and 30 minutes: "-03:30" with the colon, "-0330" without.
// Seconds beyond whole minutes are dropped.
std::string WithNumericZone(const ZonedClock& z, bool colon) {
  const int off = z.offset;
  const int a = off < 0 ? -off : off;
  return fmt::format("{}{:02}{}{:02}", off < 0 ? '-' : '+', a / 3600, colon ? ":" : "", a / 60 % 60);
}

}  // namespace

// The text form of any event value, needed because the data values of an FCM message must be
// strings. Texts stay as they are, maps and lists become JSON, and a NullString holding UTC
// becomes "{{UTC true}}".
std::string DataText(const std::any& v) {
  std::string hold;
  if (const std::string* s = AsText(v, hold)) return *s;
  if (const NullString* n = Get<NullString>(v)) return "{{" + n->String + (n->Valid ? " true}}" : " false}}");
  if (Get<util::AnyMap>(v) || Get<util::AnyList>(v) || Get<bj::value>(v) || Get<std::vector<std::string>>(v) ||
      Get<std::map<std::string, std::string>>(v)) {
    return log::GetJSON(ToJSONValue(v));
  }
  return util::FormatValue(v);
}

std::string EventDataJSON(const util::AnyMap& data) { return log::GetJSON(MapToJSON(data, 0)); }

Result<model::Notification> PayloadBuilder::CreateNotification(const EventNotificationParams& params,
                                                               const model::UserDevice& d) const {
  // Works on a copy, so the fields set for this registration do not leak into the caller's
  // parameters, which can be used again for the next one.
  EventNotificationParams p = params;
  p.Subtitle = LocalizeEventSubtitle(o_.log, d.Locale.value_or(""), params.Subtitle);
  auto serverID = ParseInt64(d.MobileAppServerID);
  // Replaces a serverId that the event data may already hold with the number read from the
  // registration.
  p.EventData["serverId"] = serverID ? *serverID : int64_t{0};
  p.EventData["rerozRevision"] = o_.revision;
  p.EventData["rerozURL"] = o_.base_path;
  p.EventData["timeZone"] = NullString{d.Timezone.value_or(""), d.Timezone.has_value()};
  if (!serverID) return Fail(Error(std::make_shared<UnreadableServerIDError>(serverID.error())));

  // Starts as a failure, so a device type that matches neither branch is answered with this error
  // after it is logged.
  Result<model::Notification> n = Fail(NewError("wrong device type"));
  if (d.DeviceType == kApplePush) {
    n = CreateAPNSNotification(p, d);
  } else if (d.DeviceType == kAndroidGCM) {
    o_.log.WithFields({{"deviceId", d.ID}, {"timeZone", DataText(p.EventData["timeZone"])}}).Debug("FCM notification");
    n = CreateFCMNotification(p, d);
  } else {
    o_.log.WithField("deviceType", d.DeviceType).Error("Unknown deviceType");
  }
  if (!n) return n;
  // Set here for both kinds, since the FCM builder does not fill it in.
  n->BundleID = d.BundleID.value_or("");
  return n;
}

Result<model::Notification> PayloadBuilder::CreateAPNSNotification(const EventNotificationParams& p,
                                                                   const model::UserDevice& d) const {
  // data becomes the payload, while dict is what the templates see. TemplateDictionary changes
  // data too, so it must run before data is turned into JSON.
  util::AnyMap data = p.EventData;
  const util::AnyMap dict = TemplateDictionary(data, d);
  Rendered r;
  for (auto [out, text] : {std::pair{&r.title, &p.Title}, std::pair{&r.body, &p.Body},
                           std::pair{&r.subtitle, &p.Subtitle}, std::pair{&r.category, &p.Category}}) {
    // The first template that fails ends the method, so no push goes out with only some of its
    // texts rendered.
    auto v = Run(*text, dict);
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  int64_t contentAvailable = p.ContentAvailable;
  // Judged by the rendered texts, not the templates: a template that renders to nothing does not
  // make an alert.
  bool alert = !r.title.empty() || !r.subtitle.empty() || !r.body.empty();
  bool snoozed = false;

  if (d.SnoozeUntil) {
    // The time of the event decides, and the current time only stands in when there is no
    // timestamp. An event from within the snooze therefore stays silent even if its push is built
    // after the snooze has ended.
    Time eventTime = util::TimeMachineTimeNow();
    if (auto ts = data.find("timestamp"); ts != data.end()) {
      std::string hold;
      const std::string* text = AsText(ts->second, hold);
      if (!text) return Fail(NewError("event timestamp is not a text"));
      auto t = ParseCompact6(*text);
      if (!t) return Fail(t.error());
      eventTime = *t;
    }
    // The comparison is strict: an event at exactly the end of the snooze is shown.
    if (*d.SnoozeUntil > eventTime) {
      // A snoozed phone gets a silent push that still carries the texts.
      snoozed = true;
      contentAvailable = 1;
      alert = false;
      // With no alert in aps, the texts move to the top level, where EncodeFitted is told below to
      // look for them.
      data["title"] = r.title;
      data["subtitle"] = r.subtitle;
      data["body"] = r.body;
    }
  }

  bj::object aps;
  if (alert) {
    bj::object a;
    if (!r.title.empty()) a.emplace("title", r.title);
    if (!r.subtitle.empty()) a.emplace("subtitle", r.subtitle);
    if (!r.body.empty()) a.emplace("body", r.body);
    aps.emplace("alert", std::move(a));
  }
  if (!r.category.empty()) aps.emplace("category", r.category);
  if (contentAvailable != 0) aps.emplace("content-available", contentAvailable);
  if (p.MutableContent != 0) aps.emplace("mutable-content", p.MutableContent);
  // Set last, so it takes the place of any "aps" key in the event data.
  data["aps"] = bj::value(std::move(aps));

  bj::object root = MapToJSON(data, 0);
  // The texts shown, and the templates they came from that the event data carries.
  auto payload = alert ? EncodeFitted(root, {{"aps", "alert", "body"},
                                             {"aps", "alert", "subtitle"},
                                             {"aps", "alert", "title"},
                                             {"bodyTemplate"},
                                             {"subtitleTemplate"},
                                             {"titleTemplate"}})
                 : snoozed ? EncodeFitted(root, {{"body"}, {"subtitle"}, {"title"}, {"bodyTemplate"}, {"subtitleTemplate"},
                                                 {"titleTemplate"}})
                           : Encode(root);
  if (!payload) return Fail(payload.error());
  model::Notification n = Record("apns", d, std::move(*payload));
  // APNs expects priority 5 for a background push; 10 asks for delivery at once.
  n.Priority = alert ? 10 : 5;
  n.PushType = alert ? "alert" : "background";
  n.BundleID = d.BundleID.value_or("");
  n.Sandbox = d.Sandbox.value_or(0);
  n.UserDeviceToken = d.DeviceToken;
  n.DomainEventType = DomainEventType(p.EventData);
  return n;
}

Result<model::Notification> PayloadBuilder::CreateFCMNotification(const EventNotificationParams& p,
                                                                  const model::UserDevice& d) const {
  util::AnyMap data = p.EventData;
  bj::object message;
  // A "clear" message carries data alone: no template is run, no unsubscribe link is made and
  // nothing is given for display.
  if (p.Category == "clear") {
    bj::object texts;
    for (const auto& [k, v] : data) texts.emplace(k, DataText(v));
    message.emplace("data", std::move(texts));
  } else {
    const util::AnyMap dict = TemplateDictionary(data, d);
    // The notification has no subtitle member here, so the subtitle is put on a line above the
    // body. "Front door" and "Motion" become "Front door \nMotion". The bodyTemplate sent below
    // stays the plain p.Body, while the rendered body includes the subtitle.
    const std::string bodyTemplate = p.Subtitle + " \n" + p.Body;
    Rendered r;
    // Collects a failure from the templates or from the token, so that both get the same wrapping
    // text in one place.
    Error failed;
    for (auto [out, text] : {std::pair{&r.title, &p.Title}, std::pair{&r.body, &bodyTemplate},
                             std::pair{&r.subtitle, &p.Subtitle}, std::pair{&r.category, &p.Category}}) {
      auto v = Run(*text, dict);
      if (!v) {
        failed = v.error();
        break;
      }
      *out = std::move(*v);
    }
    std::string token;
    if (!failed) {
      auto t = GenerateFCMUnsubscribeToken(d);
      if (t) {
        token = std::move(*t);
      } else {
        failed = Errorf("failed to generate FCM unsubscribe link: {}", t.error());
      }
    }
    if (failed) return Fail(Errorf("unable to create payload for FCM notification: {}", failed));

    data["unsubscribeLink"] = util::URLMap{o_.base_path}.URLFCMUnsubscribe(token);
    data["category"] = r.category;
    // Here and below the template is tested, not its rendering: a title that renders to nothing is
    // still sent, empty, along with its template.
    if (!p.Title.empty()) {
      data["titleTemplate"] = p.Title;
      data["title"] = r.title;
    }
    if (!p.Subtitle.empty()) {
      data["subtitleTemplate"] = p.Subtitle;
      data["subtitle"] = r.subtitle;
    }
    if (!p.Body.empty()) {
      data["bodyTemplate"] = p.Body;
      data["body"] = r.body;
    }
    if (p.Category != "configurationUpdate") data["categoryTemplate"] = p.Category;

    // Only two values narrow the message: "notification" drops the data part and "data" drops the
    // notification part. Any other message type gets both.
    const bool withData = d.MessageType != "notification";
    const bool withNotification = d.MessageType != "data";
    if (withData) {
      bj::object texts;
      // Runs after the link, texts and templates were added to data, so they are sent along with
      // the event's own values.
      for (const auto& [k, v] : data) texts.emplace(k, DataText(v));
      message.emplace("data", std::move(texts));
    }
    if (withNotification) {
      bj::object note;
      if (!r.title.empty()) note.emplace("title", r.title);
      if (!r.body.empty()) note.emplace("body", r.body);
      note.emplace("icon", "zarnex");
      note.emplace("sound", "push_alert");
      message.emplace("android", bj::object{{"notification", std::move(note)}});
    }
  }
  // Without a device token the message is still built, but names no target.
  if (!d.DeviceToken.empty()) message.emplace("token", d.DeviceToken);
  // The texts shown go first, then the templates they came from.
  auto payload = EncodeFitted(message, {{"android", "notification", "body"},
                                        {"data", "body"},
                                        {"data", "bodyTemplate"},
                                        {"data", "subtitle"},
                                        {"data", "subtitleTemplate"},
                                        {"android", "notification", "title"},
                                        {"data", "title"},
                                        {"data", "titleTemplate"}});
  if (!payload) return Fail(payload.error());
  model::Notification n = Record("fcm", d, std::move(*payload));
  n.UserDeviceToken = d.DeviceToken;
  n.DomainEventType = DomainEventType(p.EventData);
  return n;
}

model::Notification PayloadBuilder::CreateAPNSDomainNotification(const model::UserDevice& d,
                                                                 const model::DomainEvent& e) const {
  // Date, clock, zone abbreviation and offset come from this one conversion, so the body and "ts"
  // agree on the moment.
  const ZonedClock z = ClockInLocalZone(e.Timestamp);
  const CivilTime& c = z.civil;
  const std::string date = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  const std::string clock = fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
  // Gives, for example, "Motion\n2024-03-05 07:08:09 CET", with the event type in the
  // registration's language.
  const std::string body = LocalizeEventType(o_.log, d.Locale.value_or(""), e.GetEventType()) + "\n" + date + " " +
                           clock + " " + z.abbrev;
  bj::object alert{{"title", d.ServerName.value_or("")}, {"subtitle", e.VideoSourceName.value_or("")}, {"body", body}};
  bj::object aps{{"badge", 1}, {"mutable-content", 1}, {"alert", std::move(alert)}};
  // The same moment appears in "ts" with a T and a numeric zone: 2024-03-05T07:08:09+01:00.
  bj::object payload{{"usp", d.MobileAppServerID},
                     {"eventid", e.DetectorEventID.value_or("")},
                     {"eventType", e.DetectorEventType.value_or("")},
                     {"domainId", e.DomainID},
                     {"obj", e.VideoSourceID.value_or("")},
                     {"ts", date + "T" + clock + WithNumericZone(z, true)},
                     {"aps", std::move(aps)}};
  auto text = EncodeFitted(payload, {{"aps", "alert", "subtitle"}, {"aps", "alert", "title"}, {"aps", "alert", "body"}});
  // The return type has no room for an error, so a payload that cannot be encoded shows as an
  // empty one in the record.
  return Record("apns", d, text ? std::move(*text) : std::string());
}

std::optional<model::Notification> PayloadBuilder::CreateFCMDomainNotification(const model::UserDevice& d,
                                                                                const model::DomainEvent& e) const {
  const ZonedClock z = ClockInLocalZone(e.Timestamp);
  const CivilTime& c = z.civil;
  std::string time = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                 c.second);
  // A zero fraction is left out altogether, which also guarantees that the loop below meets a
  // digit other than 0. 120000000 nanoseconds become ".12".
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    time += "." + frac;
  }
  // The finished text reads like "2024-03-05 07:08:09.12 +0100 CET".
  time += " " + WithNumericZone(z, false) + " " + z.abbrev;
  // "serverId" carries the domain's ID as text, or "0" for a registration without a domain; the
  // registration's own server ID goes under "usp".
  bj::object data{{"time", time},
                  {"serverId", d.DomainID ? std::to_string(*d.DomainID) : std::string("0")},
                  {"usp", d.MobileAppServerID},
                  {"serverName", d.ServerName.value_or("")},
                  {"cameraId", e.VideoSourceID.value_or("")},
                  {"cameraName", e.VideoSourceName.value_or("")},
                  {"eventSource", e.Type},
                  {"eventType", e.DetectorEventType.value_or("")}};
  bj::object message{{"data", std::move(data)}};
  if (!d.DeviceToken.empty()) message.emplace("token", d.DeviceToken);
  auto payload = EncodeFitted(message, {{"data", "cameraName"}, {"data", "serverName"}});
  // An empty result means that the payload could not be encoded; a payload over the size limit is
  // not a failure here.
  if (!payload) return std::nullopt;
  return Record("fcm", d, std::move(*payload));
}

// Returns the end of the snooze along with the push parameters, so the text is parsed once and the
// caller gets it as a time. An unreadable server ID or end time fails the whole call.
Result<std::pair<std::optional<Time>, EventNotificationParams>> PayloadBuilder::CreateAPNSnoozeParams(
    const model::Domain& domain, const SnoozeParams& p, const model::UserDevice& d) const {
  auto serverID = ParseInt64(d.MobileAppServerID);
  if (!serverID) return Fail(serverID.error());
  EventNotificationParams out;
  out.Category = "snooze";
  out.ContentAvailable = 1;
  out.EventData = {{"v", p.V},
                   {"domainId", domain.ID},
                   {"serverId", *serverID},
                   {"rerozRevision", o_.revision},
                   {"rerozURL", o_.base_path},
                   {"timestamp", p.Timestamp}};
  std::optional<Time> until;
  // An empty SnoozeUntil is valid: the returned time is then unset and the event data has no
  // "snoozeUntil" key.
  if (!p.SnoozeUntil.empty()) {
    out.EventData["snoozeUntil"] = p.SnoozeUntil;
    auto t = ParseCompact6(p.SnoozeUntil);
    if (!t) return Fail(t.error());
    until = *t;
  }
  return std::make_pair(until, std::move(out));
}

// Sets no title, subtitle or body; ContentAvailable 1 asks for a push that the app handles without
// showing it.
EventNotificationParams PayloadBuilder::CreateAPNClearParams(const model::Domain& domain,
                                                             const ClearNotificationsParams& p) const {
  EventNotificationParams out;
  out.Category = "clear";
  out.ContentAvailable = 1;
  out.EventData = {{"serverId", p.ServerID},
                   {"domainId", domain.ID},
                   {"timestamp", FormatCompact6(util::TimeMachineTimeNow())}};
  return out;
}

// The category "clear" is what sends CreateFCMNotification down its data-only branch.
// ContentAvailable is not set, because that builder does not read it.
EventNotificationParams PayloadBuilder::CreateFCMClearParams(const model::Domain& domain,
                                                             const ClearNotificationsParams& p) const {
  EventNotificationParams out;
  out.Category = "clear";
  out.EventData = {{"action", std::string("deleteNotification")},
                   {"eventId", p.EventID},
                   {"serverId", p.ServerID},
                   {"domainId", domain.ID},
                   {"timestamp", FormatCompact6(util::TimeMachineTimeNow())}};
  return out;
}

// Seals "device token|expiry|user|domain", for example "abc|1700003600|7|3", with 0 for a missing
// user or domain. ParseUnsubscribeToken relies on this order and on the bar as separator, so both
// methods must change together.
Result<std::string> PayloadBuilder::GenerateFCMUnsubscribeToken(const model::UserDevice& d) const {
  if (!o_.cipher) return Fail(Errorf("failed to encrypt data: {}", NewError("no cipher")));
  const int64_t expires = (util::TimeMachineTimeNow() + kUnsubscribeTokenLifetime).Unix();
  const std::string plain =
      fmt::format("{}|{}|{}|{}", d.DeviceToken, expires, d.UserID.value_or(0), d.DomainID.value_or(0));
  // A nonce must not be used twice with the same key, so each token draws a fresh random one, and
  // a failed draw gives no token at all.
  encryption::Bytes nonce(o_.cipher->NonceSize());
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Fail(Errorf("failed to encrypt data: {}", NewError("crypto/rand: read failed")));
  }
  auto sealed = o_.cipher->Seal(nonce, encryption::AsBytes(plain));
  if (!sealed) return Fail(Errorf("failed to encrypt data: {}", sealed.error()));
  // The nonce goes in front of the sealed bytes, since the reader needs it to open them and knows
  // its length from the cipher.
  nonce.insert(nonce.end(), sealed->begin(), sealed->end());
  return URLSafeBase64(nonce);
}

Result<UnsubscribePayload> PayloadBuilder::ParseUnsubscribeToken(std::string_view token) const {
  if (!o_.cipher) return Fail(Errorf("failed to decrypt token: {}", NewError("no cipher")));
  auto raw = URLSafeBase64Decode(token);
  if (!raw) return Fail(Errorf("failed to decrypt token: {}", raw.error()));
  const size_t ns = o_.cipher->NonceSize();
  // Must come before the split below: with fewer bytes than a nonce, raw->size() - ns would wrap
  // around to a huge length.
  if (raw->size() < ns) return Fail(Errorf("failed to decrypt token: {}", NewError("ciphertext too short")));
  auto plain = o_.cipher->Open(std::span(raw->data(), ns), std::span(raw->data() + ns, raw->size() - ns));
  if (!plain) return Fail(Errorf("failed to decrypt token: {}", plain.error()));
  // Kept in a named string because the parts are views into it; they stay valid until the method
  // returns.
  const std::string text(plain->begin(), plain->end());
  std::vector<std::string_view> parts;
  // Splits at each bar and keeps empty parts: "a||" gives "a", "" and "". The last part runs to
  // the end of the text.
  for (size_t at = 0;;) {
    size_t bar = text.find('|', at);
    parts.push_back(std::string_view(text).substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  // Exactly four parts are accepted, so a device token that itself holds a bar does not pass.
  if (parts.size() != 4) return Fail(NewError(fmt::format("invalid token format: expected 4 parts, got {}", parts.size())));
  if (parts[0].empty()) return Fail(NewError("device token is empty"));
  UnsubscribePayload out;
  out.DeviceToken = std::string(parts[0]);
  auto exp = ParseInt64(parts[1]);
  if (!exp) return Fail(Errorf("failed to parse expriration: {}", exp.error()));
  auto uid = ParseInt64(parts[2]);
  if (!uid) return Fail(Errorf("failed to parse user id: {}", uid.error()));
  auto did = ParseInt64(parts[3]);
  if (!did) return Fail(Errorf("failed to parse domain id: {}", did.error()));
  // Unix seconds as written into the token. The value is returned without being compared to the
  // clock, so a caller that cares about expiry has to compare it.
  out.ExpiresAt = *exp;
  out.UserID = *uid;
  out.DomainID = *did;
  return out;
}

}  // namespace zc::service::notification
