// What peers put on the queue and in Redis: the queue envelope (unwrap what arrives, wrap what
// goes out) and the MessagePack values of the key-value stores and service discovery. Decoded
// values must encode and decode again to the same value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/util/discovery/discovery.h"
#include "cloud/util/msgpack/msgpack.h"
#include "common/queue/queue.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

// Uses the same bytes twice: first as a message that arrives, then as the payload of an event to
// send, so input that does not unwrap still exercises the wrapping.
void Envelope(std::string_view body) {
  auto msg = zc::queue::UnwrapRawQueueMsg(body);
  {
    // The written form read without a parse gives what the parse gives.
    auto parsed = zc::queue::detail::UnwrapRawQueueMsgParsed(body);
    // Must come before the next check, which tests only msg and then dereferences parsed as well.
    Check(msg.has_value() == parsed.has_value(), "the written form and the parse disagree on success");
    if (msg) Check(msg->requestId == parsed->requestId && msg->eventJSON == parsed->eventJSON, "the written form and the parse disagree");
  }
  if (msg) {
    auto wrapped = zc::queue::WrapQueueEvent(msg->requestId, msg->eventJSON);
    if (wrapped) {
      auto back = zc::queue::UnwrapRawQueueMsg(*wrapped);
      Check(back.has_value(), "a wrapped event does not unwrap");
      Check(back->requestId == msg->requestId, "the request id changed on the way");
      // With an empty request id only the id is compared, not the payload.
      if (!msg->requestId.empty()) Check(back->eventJSON == msg->eventJSON, "the payload changed on the way");
    }
  }
  auto wrapped = zc::queue::WrapQueueEvent("rid", body);
  if (wrapped) {
    auto back = zc::queue::UnwrapRawQueueMsg(*wrapped);
    Check(back.has_value() && back->requestId == "rid", "an event wrapped here does not unwrap");
  }
}

// Compares encodings rather than values, so T needs no operator==, and a NaN in a double does not
// count as a difference.
template <class T>
void Value(std::string_view data) {
  T v{};
  // A true result means failure: input that does not decode as T ends the run here without a
  // finding.
  if (zc::msgpack::Unmarshal(data, v)) return;
  // The input itself is no yardstick, since MessagePack can spell one value in several ways: 1 may
  // come as 01 or as cc 01. The first encoding made here is.
  const std::string written = zc::msgpack::Marshal(v);
  T back{};
  Check(!zc::msgpack::Unmarshal(written, back), "an encoded value does not decode");
  Check(zc::msgpack::Marshal(back) == written, "a decoded value encodes to other bytes");
}

struct Entry {
  std::string Key;
  std::vector<uint8_t> Data;
  std::optional<int64_t> Count;
  double Score = 0;
  bool Done = false;
  zc::Time At{};
  std::vector<std::map<std::string, uint32_t>> Marks;
  zc::msgpack::Empty Marker;
  // Ties each key to its member; a member added to the struct needs an entry here to take part in
  // the round trip.
  static constexpr auto MsgpackFields() {
    return zc::Fields(zc::msgpack::Field{"Key", &Entry::Key}, zc::msgpack::Field{"Data", &Entry::Data},
                           zc::msgpack::Field{"Count", &Entry::Count}, zc::msgpack::Field{"Score", &Entry::Score},
                           zc::msgpack::Field{"Done", &Entry::Done}, zc::msgpack::Field{"At", &Entry::At},
                           zc::msgpack::Field{"Marks", &Entry::Marks}, zc::msgpack::Field{"Marker", &Entry::Marker});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder maps every first byte to a case: 6 gives 2, so Entry. Changing the divisor gives
  // saved inputs other targets.
  switch (data[0] % 4) {
    case 0: Envelope(rest); break;
    case 1: Value<zc::discovery::ServiceInfo>(rest); break;
    case 2: Value<Entry>(rest); break;
    case 3: Value<std::map<std::string, std::vector<std::optional<int64_t>>>>(rest); break;
  }
  return 0;
}
