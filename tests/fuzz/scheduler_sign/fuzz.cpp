// What reaches the report scheduler from outside: the sign of an unsubscribe link (the query of
// a link anyone may alter) and a task's payload (the JSON object a user sends). The first byte
// picks the form:
//   0: the rest is a sign as it comes in: opening it never succeeds without the key, and a text
//      that opens is split into task id and address;
//   1: the rest is the plain text, sealed with the key: it opens to the same text, and the split
//      at its first ":" puts the whole text back together;
//   2: the rest is a payload: one that reads writes a text that reads back to the same payload;
//   3: the rest is a task's recipient list: each address is trimmed and not empty, and the list
//      an unsubscribe writes back (the pieces kept, joined by ",") reads as the same pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "data/scheduler/delivery.h"
#include "data/scheduler/task.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;
namespace sch = zc::data::scheduler;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

bool Same(const sch::ScheduledTaskPayload& a, const sch::ScheduledTaskPayload& b) {
  return a.ReportsIDs == b.ReportsIDs && a.DashboardsIDs == b.DashboardsIDs && a.MonitoringIDs == b.MonitoringIDs &&
         a.Recipient == b.Recipient && a.Locale == b.Locale;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto plain = sch::DecryptAESGCM(kKey, rest);
      if (!plain) {
        Check(!plain.error().Message().empty(), "refusal without a message");
        return 0;
      }
      (void)sch::ParseTaskIDEmail(*plain);
      return 0;
    }
    case 1: {
      auto sealed = sch::EncryptAESGCM(kKey, rest);
      Check(static_cast<bool>(sealed), "sealing failed");
      auto opened = sch::DecryptAESGCM(kKey, *sealed);
      Check(opened && *opened == rest, "a sealed text does not open to itself");
      auto parts = sch::ParseTaskIDEmail(*opened);
      Check(static_cast<bool>(parts) == (rest.find(':') != std::string_view::npos), "split against the colon");
      if (parts) Check(parts->first + ":" + parts->second == rest, "split loses text");
      return 0;
    }
    case 3: {
      const auto pieces = sch::SplitRecipientPieces(rest);
      std::vector<std::string> texts;
      for (const auto& p : pieces) {
        Check(!p.address.empty() && !p.text.empty(), "an empty piece");
        Check(zc::utf8::TrimSpace(p.address) == p.address, "an address with blanks at its ends");
        Check(p.text.find(p.address) != std::string::npos, "an address that is not in its piece");
        texts.push_back(p.text);
      }
      const auto again = sch::SplitRecipientPieces(sch::JoinRecipientPieces(texts));
      Check(again.size() == pieces.size(), "the list written back cuts otherwise");
      for (size_t i = 0; i < pieces.size(); ++i) {
        Check(again[i].text == pieces[i].text && again[i].address == pieces[i].address,
              "the list written back reads otherwise");
      }
      return 0;
    }
    default: {
      sch::ScheduledTaskPayload p;
      if (p.Scan(rest)) return 0;
      sch::ScheduledTaskPayload again;
      Check(!again.Scan(p.MarshalJSON()), "a written payload does not read");
      Check(Same(p, again), "a written payload reads back otherwise");
      return 0;
    }
  }
}
