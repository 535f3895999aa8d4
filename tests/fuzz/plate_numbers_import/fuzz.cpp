// An uploaded file of plate numbers: the first byte says whether the rest is read as a workbook
// (odd) or as CSV (even). Whatever it holds, the reading ends, every accepted number keeps the
// rules of a stored number, numbers and comments are text the store can hold, every refusal
// names its row, and what the export writes of the numbers reads back as it was written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cloud/appservices/lpr/csv.h"
#include "cloud/appservices/lpr/import.h"
#include "cloud/util/keyboardlayout/keyboardlayout.h"
#include "cloud/util/text.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// A text as the CSV reader gives it back: a carriage return before a line feed is dropped.
std::string AsRead(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zc::appservices::lpr;
  if (size == 0) return 0;
  const bool excel = data[0] & 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const zc::log::Logger quiet(zc::log::StandardLogger().GetSink(), zc::log::Level::Panic);
  std::vector<zc::model::LPRNumber> accepted;
  ImportSink sink{
      .Number =
          [&](zc::model::LPRNumber n) {
            if (n.Number.empty() || n.Number.size() > 50) Die("a number of the wrong length", n.Number);
            auto again = zc::util::ReplaceCyrillicLetters(n.Number);
            if (!again || *again != n.Number) Die("a number not in its stored form", n.Number);
            if (n.Number.find_first_not_of("*?") == std::string::npos) Die("a number of wildcards", n.Number);
            for (char ch : n.Number) {
              if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) Die("a number with a control character", n.Number);
            }
            if (n.Comment && (n.Comment->empty() || n.Comment->size() > 255)) Die("a comment out of bounds", *n.Comment);
            // What the store cannot hold as text would fail the batch of every row beside it.
            if (zc::util::CheckText("number", n.Number, 50)) Die("a number the store cannot hold", n.Number);
            if (n.Comment && zc::util::CheckText("comment", *n.Comment, 255)) Die("a comment the store cannot hold", *n.Comment);
            accepted.push_back(std::move(n));
          },
      .Refused =
          [&](std::string text) {
            if (!text.starts_with("record #") && !text.starts_with("row #") && !text.starts_with("sheet '")) {
              Die("a refusal without its row", text);
            }
          },
  };
  (void)ReadImportRows(bytes, excel, zc::Time::Now(), sink, quiet);

  const std::string csv = NumbersCSV(accepted);
  CSVReader reader(csv);
  std::vector<std::string> fields;
  for (const auto& n : accepted) {
    auto more = reader.Next(fields);
    if (!more || !*more || fields.size() != 3 || fields[0] != AsRead(n.Number) ||
        fields[1] != AsRead(n.Comment.value_or(""))) {
      Die("the export does not read back", csv);
    }
  }
  auto end = reader.Next(fields);
  if (!end || *end) Die("the export holds more records than numbers", csv);
  return 0;
}
