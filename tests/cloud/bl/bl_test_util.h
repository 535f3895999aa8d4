#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "cloud/bl/schema.h"

namespace zc::bl::testing {

inline std::unique_ptr<google::protobuf::Message> NewByName(std::string_view name) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
  if (d == nullptr) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string Unhex(std::string_view hex) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1]));
  return out;
}

// A row that builds a message from JSON (JSON names or declared names) and pins its wire bytes;
// the bytes decode back to an equal message.
struct WireCase {
  const char* type;
  const char* json;
  const char* hex;
};

inline void CheckWireCases(const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.json);
    auto m = NewByName(c.type);
    ASSERT_NE(m, nullptr);
    auto err = zc::bl::FromJSON(c.json, m.get());
    ASSERT_FALSE(err) << err.Message();
    std::string wire;
    ASSERT_TRUE(m->SerializeToString(&wire));
    EXPECT_EQ(Hex(wire), c.hex);
    auto back = NewByName(c.type);
    ASSERT_FALSE(zc::bl::Decode(Unhex(c.hex), back.get()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *back));
  }
}

// A row that reads JSON and pins the JSON that the message writes back.
struct JsonCase {
  const char* type;
  const char* in;
  const char* out;
};

inline void CheckJsonCases(const std::vector<JsonCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto m = NewByName(c.type);
    ASSERT_NE(m, nullptr);
    auto err = zc::bl::FromJSON(c.in, m.get());
    ASSERT_FALSE(err) << err.Message();
    auto json = zc::bl::ToJSON(*m);
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    EXPECT_EQ(*json, c.out);
  }
}

}  // namespace zc::bl::testing
