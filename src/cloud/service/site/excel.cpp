/*
 * Turns an uploaded workbook into a list of device parameters, reading the sheet row by row in a
 * single pass. ParseVideoDevicesWorkbook checks the size, waits its turn, opens the workbook and
 * picks a path by the type in column B: DeviceRow starts a device, and Streams fills the last
 * channel of the device at hand. Row order therefore matters, as a channel row belongs to the
 * latest device. One TextBound travels through all rows and is charged before text is copied, so
 * repeated channel rows cannot outgrow it.
 */
#include "cloud/service/site/excel.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/textutil.h"
#include "common/xlsx/turn.h"
#include "common/xlsx/xlsx.h"

namespace zc::service::site {

namespace {

// A small compressed body can unpack to many times its size, so the limit on the body alone would
// not bound the memory used.
constexpr uint64_t kMaxUnpackedBytes = 200ull * 1048576;

Error UnreadableFile(Error cause) {
  return apperror::NewValidationError("error.parse.import.file", "error during parse excel file", std::move(cause)).Err();
}

Error WrongParam(std::string desc) {
  return apperror::NewValidationError("error.wrong.param.in.import.file", std::move(desc)).Err();
}

// Rows may end before column O; a cell past the end reads as empty, which fails a required number
// but is accepted as text.
std::string_view Cell(const std::vector<std::string>& cells, size_t i) {
  return i < cells.size() ? std::string_view(cells[i]) : std::string_view();
}

// std::from_chars takes no leading plus, so "+5" becomes "5". "+-5" and "++5" keep theirs and are
// refused by the conversion, as is a lone "+".
std::string_view WithoutPlus(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

// The whole cell must be one integer in range: "12" gives 12, while "12.0", "12 " and an
// overflowing number give nothing. Negative numbers pass.
std::optional<int64_t> Int(std::string_view s) {
  s = WithoutPlus(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal in decimal or exponent notation: the infinities and "not a number" that the
// conversion also reads are no figure of a stream (and have no form in the JSON answered).
std::optional<double> Decimal(std::string_view s) {
  s = WithoutPlus(s);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// What the devices read so far hold of kMaxImportTextBytes.
class TextBound {
 public:
  // Takes n bytes; false, taking nothing, when they pass the bound.
  bool Take(size_t n) {
    // Compared before subtracting, because left_ is unsigned and would wrap around to a huge
    // allowance.
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  // The bytes of a detectors cell once split at its commas.
  static size_t OfDetectors(std::string_view cell) {
    // For "a,b,c", two commas make three names: 5 - 2 = 3 bytes of text plus three std::string
    // objects. An empty cell still counts as one name.
    const auto names = static_cast<size_t>(std::count(cell.begin(), cell.end(), ',')) + 1;
    return cell.size() - (names - 1) + names * sizeof(std::string);
  }

 private:
  size_t left_ = kMaxImportTextBytes;
};

Error TooMuchText() {
  return WrongParam(fmt::format("the video devices in file hold more than {} bytes of text", kMaxImportTextBytes));
}

// Reads columns A to E: name, type and three integers, all required. The channels are left empty
// for the caller to fill.
Result<model::VideoDeviceParams> DeviceRow(const std::vector<std::string>& cells, size_t row, TextBound& bound) {
  model::VideoDeviceParams d;
  const std::pair<int64_t*, const char*> fields[] = {
      {&d.ChannelsCount, "error while gettings channels count in row {}"},
      {&d.ArchiveDepthDays, "error while gettings archive depth days in row {}"},
      {&d.PercentRecordsPerDay, "error while gettings percent records per day in row {}"}};
  for (size_t i = 0; i < 3; ++i) {
    // Index i maps to columns C, D and E, so the order of fields must follow the sheet.
    auto v = Int(Cell(cells, 2 + i));
    if (!v) return Fail(WrongParam(fmt::format(fmt::runtime(fields[i].second), row)));
    *fields[i].first = *v;
  }
  if (!bound.Take(Cell(cells, 0).size() + Cell(cells, 1).size())) return Fail(TooMuchText());
  d.Name = std::string(Cell(cells, 0));
  d.Type = std::string(Cell(cells, 1));
  return d;
}

// The two streams of a row (columns F to O) on the device's last channel, made when it has none.
Error Streams(model::VideoDeviceParams& d, const std::vector<std::string>& cells, size_t row, TextBound& bound) {
  // Each stream takes five cells in the order bitrate, codec, fps, resolution, detectors: 5 to 9
  // for the main one, 10 to 14 for the secondary.
  auto mainBitrate = Decimal(Cell(cells, 5));
  if (!mainBitrate) return WrongParam(fmt::format("error while gettings bitrate for main stream in row {}", row));
  auto mainFps = Int(Cell(cells, 7));
  if (!mainFps) return WrongParam(fmt::format("error while gettings fps for main stream in row {}", row));
  auto secondBitrate = Decimal(Cell(cells, 10));
  if (!secondBitrate) return WrongParam(fmt::format("error while gettings bitrate for secondary stream in row {}", row));
  auto secondFps = Int(Cell(cells, 12));
  if (!secondFps) return WrongParam(fmt::format("error while gettings fps for secondary stream in row {}", row));
  // A channel row has already appended its empty channel, so the last index is the new one's. A
  // camera "cam" has none yet and gets "cam.0"; a channel row below it then makes "cam.1".
  const size_t position = d.Channels.empty() ? 0 : d.Channels.size() - 1;
  const size_t texts = fmt::formatted_size("{}.{}", d.Name, position) + Cell(cells, 6).size() + Cell(cells, 8).size() +
                       TextBound::OfDetectors(Cell(cells, 9)) + Cell(cells, 11).size() + Cell(cells, 13).size() +
                       TextBound::OfDetectors(Cell(cells, 14));
  // Charged before the channel's strings are built, so a refused row allocates none of them.
  if (!bound.Take(texts)) return TooMuchText();
  if (d.Channels.empty()) d.Channels.emplace_back();
  auto& ch = d.Channels.back();
  ch.Name = fmt::format("{}.{}", d.Name, position);
  ch.Streams = {
      {.Bitrate = *mainBitrate,
       .CodecName = std::string(Cell(cells, 6)),
       .Resolution = std::string(Cell(cells, 8)),
       .Detectors = model::text::Split(Cell(cells, 9), ','),
       .Fps = *mainFps},
      {.Bitrate = *secondBitrate,
       .CodecName = std::string(Cell(cells, 11)),
       .Resolution = std::string(Cell(cells, 13)),
       .Detectors = model::text::Split(Cell(cells, 14), ','),
       .Fps = *secondFps},
  };
  return {};
}

}  // namespace

// The 10 MB in the text is written out, not taken from kMaxImportFileBytes; change both together.
Error TooBigImportFileError() {
  return apperror::NewForbiddenError("error.too.big.import.file", "too big excel file, maximum 10 MB").Err();
}

Result<std::vector<model::VideoDeviceParams>> ParseVideoDevicesWorkbook(std::string_view body, const log::Logger& log,
                                                                        std::chrono::nanoseconds turn_wait) {
  if (body.size() > kMaxImportFileBytes) return Fail(TooBigImportFileError());
  const xlsx::Options opts{.max_unpacked_bytes = kMaxUnpackedBytes};
  // The turn is held until the function returns, so it covers the reading of the rows as well as
  // the opening.
  auto turn = xlsx::WaitTurn(Context(), turn_wait, opts);
  if (!turn) return Fail(Errorf("failed read excel file of video devices: {}", turn.error()));
  auto wb = xlsx::OpenWorkbook(body, opts);
  if (!wb) return Fail(UnreadableFile(wb.error()));
  // A workbook without the sheet, or whose sheet does not read to its end (broken XML, a
  // shared string it lacks, more unpacked bytes than allowed), is the sender's file at fault.
  auto rows = (*wb)->SheetRows("VideoDevices");
  if (!rows) return Fail(UnreadableFile(Errorf("failed parse rows in file with error: {}", rows.error())));
  std::vector<model::VideoDeviceParams> devices;
  size_t channels = 0;
  TextBound bound;
  for (size_t row = 1;; ++row) {
    auto more = (*rows)->Next();
    // Gives the number of the last row read: a failure while fetching row 3 says "row 2".
    if (!more) return Fail(UnreadableFile(Errorf("failed getting colls from row {}: {}", row - 1, more.error())));
    if (!*more) break;
    // Skipped before the test for an empty row, so an empty first row does not end the sheet.
    if (row == 1) continue;  // the header
    const auto& cells = (*rows)->Cells();
    if (cells.empty()) {  // an empty row ends the sheet
      log.Debug("end of file");
      break;
    }
    const std::string_view type = Cell(cells, 1);
    // The match is exact, so "Camera" falls through to the wrong scheme error, as does a row that
    // has cells but no type.
    if (type == "nvr" || type == "bridge" || type == "camera" || type == "quillet") {
      if (devices.size() == kMaxImportDevices) {
        return Fail(WrongParam(fmt::format("too many video devices in file, at most {}", kMaxImportDevices)));
      }
      auto d = DeviceRow(cells, row, bound);
      if (!d) return Fail(d.error());
      // These two types carry their streams in their own row; "nvr" and "bridge" get channels only
      // from the channel rows below them.
      if (type == "camera" || type == "quillet") {
        if (auto err = Streams(*d, cells, row, bound)) return Fail(err);
        ++channels;
      }
      devices.push_back(std::move(*d));
    } else if (type == "channel") {
      if (devices.empty()) {
        return Fail(WrongParam("not found regular devices in file in order to import channel"));
      }
      // Here a missing or unreadable count means one channel, whereas a device row refuses such a
      // cell. Zero or a negative count adds nothing.
      const int64_t count = Int(Cell(cells, 2)).value_or(1);
      if (count > kMaxChannelsPerRow) {
        return Fail(WrongParam(fmt::format("too many channels in row {}, at most {}", row, kMaxChannelsPerRow)));
      }
      // Testing count > 0 first keeps a negative number from becoming a huge size_t. With 65000
      // channels so far, a row of 1000 is refused, since 66000 exceeds 65536.
      if (count > 0 && channels + static_cast<size_t>(count) > kMaxImportChannels) {
        return Fail(WrongParam(fmt::format("too many channels in file, at most {}", kMaxImportChannels)));
      }
      for (int64_t i = 0; i < count; ++i) {
        devices.back().Channels.emplace_back();
        // Runs again for every channel, so each copy of the row's text is charged to the bound
        // separately.
        if (auto err = Streams(devices.back(), cells, row, bound)) return Fail(err);
        ++channels;
      }
    } else {
      return Fail(WrongParam("wrong file scheme"));
    }
  }
  // A sheet with nothing but its header gives an empty list, not an error.
  return devices;
}

}  // namespace zc::service::site
