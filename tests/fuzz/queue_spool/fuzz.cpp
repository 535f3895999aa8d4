// The queue's spool as a crash may leave it: any bytes are read as far as they hold whole
// records. What is read, written again, reads back the same and whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/queue/spool.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zc::queue;
  using zc::fuzz::Check;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const SpoolContents got = ReadSpool(bytes);
  Check(got.good_bytes <= bytes.size(), "more read than given");
  Check(got.readable || got.kept.empty(), "messages read from a file that is not a spool");
  std::string again(kSpoolHeader);
  for (const auto& m : got.kept) {
    Check(m.seq < got.next_seq, "a message numbered at or beyond the next number");
    again += SpoolMessageRecord(m);
  }
  const SpoolContents back = ReadSpool(again);
  Check(back.readable && back.good_bytes == again.size(), "a written spool does not read whole");
  Check(back.kept.size() == got.kept.size(), "a written spool reads back other messages");
  for (size_t i = 0; i < got.kept.size(); ++i) {
    const auto &a = got.kept[i], &b = back.kept[i];
    Check(a.seq == b.seq && a.subject == b.subject && a.id == b.id && a.body == b.body,
          "a written spool reads back another message");
  }
  return 0;
}
