// The older APIs' request binding: the first byte picks the method and content type, the rest is
// the body (or the query of a GET). Binding runs as a handler runs it, into a record with the
// field types those APIs use, followed by the paging reader and the masked request dump.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/zccontext/zccontext.h"
#include "common/json/codec.h"

namespace {

struct Inner {
  int32_t Level = 0;
  std::vector<double> Points;
};

struct Target {
  int64_t ID = 0;
  uint16_t Port = 0;
  std::string Name;
  bool Active = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::vector<int64_t> IDs;
  std::optional<std::string> Note;
  std::map<std::string, std::string> Labels;
  Inner Nested;
  std::vector<Inner> Items;
  zc::json::Time When{};
};

}  // namespace

template <>
struct zc::json::Describe<Inner> {
  static constexpr auto fields = zc::Fields(Field("level", &Inner::Level), Field("points", &Inner::Points));
};
template <>
struct zc::json::Describe<Target> {
  using T = Target;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("port", &T::Port), Field("name", &T::Name), Field("active", &T::Active),
      Field("ratio", &T::Ratio), Field("tags", &T::Tags), Field("ids", &T::IDs), Field("note", &T::Note),
      Field("labels", &T::Labels), Field("nested", &T::Nested), Field("items", &T::Items), Field("when", &T::When));
};
ZC_JSON_INSTANTIATE(Target);

namespace {

struct Kind {
  const char* method;
  const char* contentType;  // none: no header
};
constexpr Kind kKinds[] = {
    {"GET", nullptr},
    {"POST", "application/x-www-form-urlencoded"},
    {"POST", "multipart/form-data; boundary=XyZ"},
    {"PUT", "application/json"},
    {"POST", "application/xml"},
    {"POST", "application/x-yaml"},
    {"POST", "application/toml"},
    {"POST", "application/msgpack"},
    {"PATCH", "text/plain"},
};

class NullSink : public zc::log::Sink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const zc::log::Logger logger(std::make_shared<NullSink>(), zc::log::Level::Debug);
  const Kind& kind = kKinds[data[0] % std::size(kKinds)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  zc::http::Request r;
  r.method = kind.method;
  if (kind.contentType) r.header.Add("Content-Type", kind.contentType);
  if (r.method == "GET") {
    r.raw_query = std::string(rest);
    r.target = "/x?" + r.raw_query;
  } else {
    r.body = std::string(rest);
    r.target = "/x";
  }
  r.path = r.raw_path = "/x";

  zc::http::ResponseRecorder w;
  zc::model::ZCContext c(w, r, logger);
  Target t;
  (void)c.Bind(t);
  zc::model::ZCContext limited(w, r, logger);
  Target u;
  (void)limited.BindWithReadLimit(u, 1 << 16, true);
  zc::model::ZCContext paging(w, r, logger);
  zc::util::ListPageParamsImpl page;
  (void)paging.FillPageParamsFromContext(page);
  (void)zc::model::DumpRequestMasked(r);
  return 0;
}
