// Every message type of every linked schema package, filled field by field through reflection,
// passes through the wire form and the JSON form (both name styles) unchanged.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include "bl_test_util.h"
#include "cloud/bl/schema.h"

namespace {

namespace pb = google::protobuf;
using zc::bl::testing::NewByName;

// Fills every field of m with a value that is not its zero value; one member per oneof (the last,
// so that declaration order is exercised); message fields recurse up to a depth.
void Fill(pb::Message* m, int depth) {
  // Descriptor and reflection let one function fill a message of any type without naming its
  // generated class.
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  const std::string& full = d->full_name();
  // The well-known types are handled before the general loop because their JSON forms have rules
  // of their own. An Any, for instance, needs a type URL that resolves and a value that parses as
  // that type, which arbitrary filler would not give.
  if (full == "google.protobuf.Any") {
    auto* any = static_cast<pb::Any*>(m);
    any->set_type_url("type.googleapis.com/tolvane.bl.primitive.Point");
    // The length is passed explicitly because the data contains zero bytes; without it the string
    // would end after the first byte.
    any->set_value(std::string("\x09\x00\x00\x00\x00\x00\x00\xf8\x3f", 9));  // x = 1.5
    return;
  }
  // One string entry is enough. The general loop could run out of depth and leave a Value with no
  // kind set, which has no valid JSON form.
  if (full == "google.protobuf.Struct") {
    (*static_cast<pb::Struct*>(m)->mutable_fields())["k"].set_string_value("v");
    return;
  }
  // The general filler would set nanos to -7, which is not valid in a Timestamp. Half a second is
  // positive and below one second, so it suits both types.
  if (full == "google.protobuf.Timestamp" || full == "google.protobuf.Duration") {
    r->SetInt64(m, d->FindFieldByName("seconds"), 1700000000);
    r->SetInt32(m, d->FindFieldByName("nanos"), 500000000);
    return;
  }
  // JSON writes mask paths in lowerCamelCase and turns them back, so the path must survive that:
  // some_field becomes someField and returns. The general string filler with its quote would not.
  if (full == "google.protobuf.FieldMask") {
    r->AddString(m, d->FindFieldByName("paths"), "some_field");
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Setting one member of a oneof clears the others, so the earlier ones are skipped. A proto3
    // optional field sits in a oneof of its own, is the last member there, and so is filled.
    if (f->containing_oneof() != nullptr) {
      const auto* o = f->containing_oneof();
      if (o->field(o->field_count() - 1) != f) continue;
    }
    // Tested before is_repeated(), since a map field also counts as repeated. It gets a single
    // entry: a second one filled by the same code would have the same key, and duplicates collapse
    // on parsing.
    if (f->is_map()) {
      pb::Message* entry = r->AddMessage(m, f);
      Fill(entry, std::max(depth, 1));  // an entry always holds its value
      continue;
    }
    // Repeated fields get two elements that in most cases differ through k, so a lost or swapped
    // element shows.
    int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32:
          // Negative, so a lost sign shows: -7 and -8 in a repeated field.
          f->is_repeated() ? r->AddInt32(m, f, -7 - k) : r->SetInt32(m, f, -7);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          // Too large for 32 bits, so truncation shows.
          f->is_repeated() ? r->AddInt64(m, f, -9000000000LL - k) : r->SetInt64(m, f, -9000000000LL);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          // Above the signed 32-bit maximum of 2147483647, so treating it as signed would change
          // it.
          f->is_repeated() ? r->AddUInt32(m, f, 4000000000u + k) : r->SetUInt32(m, f, 4000000000u);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          // Above the signed 64-bit maximum, for the same reason.
          f->is_repeated() ? r->AddUInt64(m, f, 18000000000000000000ULL + k)
                           : r->SetUInt64(m, f, 18000000000000000000ULL);
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          // These fractions, and the float ones below, are exact in binary, so the comparison
          // after JSON needs no tolerance.
          f->is_repeated() ? r->AddDouble(m, f, 2.25 + k) : r->SetDouble(m, f, -2.25);
          break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(m, f, 0.5f + k) : r->SetFloat(m, f, 0.75f);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          const auto* e = f->enum_type();
          // Takes the last declared value, for example 1000 for EMacrosAccess.
          int v = e->value(e->value_count() - 1)->number();
          if (k == 1) v = 12345;  // unlisted numbers pass too
          f->is_repeated() ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          // The bytes value starts with zero and is not valid UTF-8, which is allowed for bytes
          // but not for strings. The string has a non-ASCII letter and a quote, so JSON escaping
          // is exercised.
          std::string v = f->type() == pb::FieldDescriptor::TYPE_BYTES ? std::string("\x00\xff\x10", 3)
                                                                        : std::string("zé\"") + std::to_string(k);
          f->is_repeated() ? r->AddString(m, f, v) : r->SetString(m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          // Ends the recursion for types that contain themselves. At depth 0 a singular message
          // field stays unset and a repeated one stays empty.
          if (depth <= 0) break;
          pb::Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          Fill(sub, depth - 1);
          break;
        }
      }
    }
  }
}

// Adds d and then its nested messages, parents first. Map entry types are left out because they
// are generated for map fields and get filled through those.
void CollectMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// Takes each message type of the registered files, fills it, and sends it through bytes and
// through JSON twice, comparing with the filled original each time.
TEST(SchemaRoundTrip, EveryMessageOfEveryPackageThroughWireAndJson) {
  ASSERT_FALSE(zc::bl::RegisterSchema());
  std::map<std::string, int> per_package;
  for (const auto& name : zc::bl::RegisteredFiles()) {
    const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    std::vector<const pb::Descriptor*> types;
    for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), types);
    for (const auto* d : types) {
      SCOPED_TRACE(d->full_name());
      auto m = NewByName(d->full_name());
      ASSERT_NE(m, nullptr);
      Fill(m.get(), 3);
      ++per_package[file->package()];

      std::string wire;
      ASSERT_TRUE(m->SerializeToString(&wire));
      auto back = NewByName(d->full_name());
      ASSERT_TRUE(back->ParseFromString(wire));
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back));
      // Byte equality holds because Fill gives each map a single entry; with several, the order of
      // entries on the wire could differ between two equal messages.
      EXPECT_EQ(back->SerializeAsString(), wire);

      // The same field appears as defaultCameraAccess or as default_camera_access depending on the
      // flag, and FromJSON has to read both.
      for (bool proto_names : {false, true}) {
        auto json = zc::bl::ToJSON(*m, {.proto_names = proto_names});
        ASSERT_TRUE(json.has_value()) << json.error().Message();
        // A fresh message each time, so nothing from the previous pass can hide a field that JSON
        // lost.
        auto parsed = NewByName(d->full_name());
        auto err = zc::bl::FromJSON(*json, parsed.get());
        ASSERT_FALSE(err) << err.Message() << "\n" << *json;
        EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *parsed)) << *json;
      }
    }
  }
  // Guards against a package dropping out of the registered files, which the loop above would not
  // notice. A missing package reads as 0 from the map and fails.
  for (const char* p : {"tolvane.bl.primitive", "tolvane.bl.errors", "tolvane.bl.security", "tolvane.bl.auth",
                        "tolvane.bl.events", "tolvane.bl.reroz", "tolvane.bl.groups", "tolvane.bl.config",
                        "tolvane.bl.logic", "tolvane.bl.maintenance", "tolvane.bl.settings", "tolvane.bl.tz",
                        "tolvane.bl.media", "tolvane.bl.domain", "tolvane.bl.ptz", "tolvane.bl.archive",
                        "tolvane.bl.mmexport", "tolvane.bl.realtimerecognizer"})
    EXPECT_GT(per_package[p], 0) << p;
}

}  // namespace
