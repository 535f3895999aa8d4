/*
 * Turns the queue's event records into JSON text and back through the codecs instantiated here;
 * loose objects alone have a hand-written codec, which carries their text through.
 */
#include "common/queue/model.h"

#include "common/json/codec.h"

// Must stand before the VmsAlerts instantiation below, whose Events hold this type.
template <>
struct zc::json::Codec<zc::queue::model::LooseObject> {
  // An empty text would leave an array element without a value, so it goes out as {}; other text
  // is not checked here.
  static void Write(Writer& w, const zc::queue::model::LooseObject& v) { w.Raw(v.json.empty() ? "{}" : v.json); }
  static Error Read(const Reader& r, zc::queue::model::LooseObject& out) {
    // Anything but an object returns here, before out is changed.
    if (!r.value.is_object()) return ReadError(r.path, "object", r.value);
    out.json = boost::json::serialize(r.value);
    return Error();
  }
};

ZC_JSON_INSTANTIATE(zc::queue::model::UserCreateEvent);
ZC_JSON_INSTANTIATE(zc::queue::model::UserDeleteEvent);
ZC_JSON_INSTANTIATE(zc::queue::model::PolicyChangeEvent);
ZC_JSON_INSTANTIATE(zc::queue::model::VmsAlerts);

namespace zc::queue::model {

std::string ToJSON(const UserCreateEvent& e) { return json::Marshal(e); }
std::string ToJSON(const UserDeleteEvent& e) { return json::Marshal(e); }
std::string ToJSON(const PolicyChangeEvent& e) { return json::Marshal(e); }
std::string ToJSON(const VmsAlerts& e) { return json::Marshal(e); }
Error FromJSON(std::string_view text, UserCreateEvent& out) { return json::UnmarshalInto(text, out); }
Error FromJSON(std::string_view text, UserDeleteEvent& out) { return json::UnmarshalInto(text, out); }
Error FromJSON(std::string_view text, PolicyChangeEvent& out) { return json::UnmarshalInto(text, out); }
Error FromJSON(std::string_view text, VmsAlerts& out) { return json::UnmarshalInto(text, out); }

}  // namespace zc::queue::model
