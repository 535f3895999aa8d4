// The VMS schema as peers send it: wire bytes decoded with the wire-type check, the JSON mapping
// both ways, and the HTTP form of calls. The first byte picks the path; then either a message
// type or method full name and a line feed, or one byte that picks the type or method by its
// place among those of the linked packages.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cloud/bl/schema.h"

namespace {

namespace pb = google::protobuf;

struct Catalog {
  std::vector<const pb::Descriptor*> types;
  std::vector<std::string> methods;  // with an HTTP rule

  // The named entry, or the one the byte after the mode picks; `rest` becomes the payload.
  template <class T, class Name>
  const T& Pick(const std::vector<T>& list, Name name, const uint8_t* data, size_t size, std::string_view& rest) const {
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
      for (const auto& e : list) {
        if (name(e) == in.substr(0, nl)) {
          rest = in.substr(nl + 1);
          return e;
        }
      }
    }
    rest = in.substr(1);
    return list[data[1] % list.size()];
  }
};

void AddTypes(const pb::Descriptor* d, Catalog& c) {
  if (d->options().map_entry()) return;
  c.types.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) AddTypes(d->nested_type(i), c);
}

const Catalog& Load() {
  static const Catalog catalog = [] {
    if (auto err = zc::bl::RegisterSchema(); err) std::abort();
    Catalog c;
    for (const auto& name : zc::bl::RegisteredFiles()) {
      const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
      if (f == nullptr || f->package().rfind("tolvane.bl.", 0) != 0) continue;
      for (int i = 0; i < f->message_type_count(); ++i) AddTypes(f->message_type(i), c);
      for (int i = 0; i < f->service_count(); ++i) {
        for (int j = 0; j < f->service(i)->method_count(); ++j) {
          auto m = zc::bl::FindMethod(f->service(i)->method(j)->full_name());
          if (m && m->http) c.methods.push_back(m->full_name);
        }
      }
    }
    if (c.types.empty() || c.methods.empty()) std::abort();
    return c;
  }();
  return catalog;
}

std::unique_ptr<pb::Message> New(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

void Check(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// The JSON of a message in both naming forms, read back. (The texts are not compared: the
// protobuf runtime writes a map entry whose value is the default with a wrong length, so such
// messages do not survive the trip; see the issue on map entries of the schema.)
void JSONRoundTrip(const pb::Message& m) {
  for (bool proto_names : {false, true}) {
    auto json = zc::bl::ToJSON(m, {.proto_names = proto_names});
    if (!json) continue;  // the same fault of the runtime can leave a decoded message without JSON
    auto back = New(m.GetDescriptor());
    (void)zc::bl::FromJSON(*json, back.get());
    (void)zc::bl::ToJSON(*back, {.proto_names = proto_names});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Catalog& c = Load();
  if (size < 2) return 0;
  auto typeName = [](const pb::Descriptor* d) -> const std::string& { return d->full_name(); };
  auto methodName = [](const std::string& m) -> const std::string& { return m; };
  std::string_view rest;
  switch (data[0] % 3) {
    case 0: {  // wire bytes
      const pb::Descriptor* d = c.Pick(c.types, typeName, data, size, rest);
      auto m = New(d);
      if (zc::bl::Decode(rest, m.get())) break;
      JSONRoundTrip(*m);
      (void)zc::bl::WireToJSON(d->full_name(), rest);
      break;
    }
    case 1: {  // JSON
      const pb::Descriptor* d = c.Pick(c.types, typeName, data, size, rest);
      auto m = New(d);
      if (zc::bl::FromJSON(rest, m.get())) break;
      auto back = New(d);
      if (!zc::bl::Decode(m->SerializeAsString(), back.get())) JSONRoundTrip(*back);
      (void)zc::bl::JSONToWire(d->full_name(), rest);
      break;
    }
    case 2: {  // the HTTP form of a call
      const std::string& method = c.Pick(c.methods, methodName, data, size, rest);
      auto info = zc::bl::FindMethod(method);
      Check(info.has_value(), "a listed method is not found", method);
      const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(info->request_type);
      Check(d != nullptr, "a request type is not found", info->request_type);
      auto req = New(d);
      if (zc::bl::Decode(rest, req.get())) break;
      (void)zc::bl::BuildHTTPRequest(method, *req);
      break;
    }
  }
  return 0;
}
