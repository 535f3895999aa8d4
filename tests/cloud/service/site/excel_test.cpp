// The spreadsheet import of video devices, on workbooks written by libxlsxwriter (as a
// spreadsheet program writes them: shared strings, numbers) and on archives made by hand where a
// workbook's own form matters (inline strings, cells and rows without references, skipped rows,
// more unpacked bytes than allowed).
#include <gtest/gtest.h>

#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "../../services/error_key.h"
#include "../notification/capture_log.h"
#include "cloud/service/site/excel.h"
#include "common/unavailable.h"
#include "common/xlsx/turn.h"
#include "common/xlsx/xlsx.h"
#include "support/zip_archive.h"

namespace zc::service::site {
namespace {

using Cell = std::variant<std::monostate, std::string, double>;
using Sheet = std::vector<std::vector<Cell>>;

// A workbook with the sheets given, by name; a row may be empty (left out of the sheet).
std::string Workbook(const std::vector<std::pair<std::string, Sheet>>& sheets) {
  const auto path = std::filesystem::temp_directory_path() / ("import-" + std::to_string(::getpid()) + ".xlsx");
  lxw_workbook* wb = workbook_new(path.c_str());
  for (const auto& [name, rows] : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) {
        const auto& v = rows[r][c];
        if (auto* s = std::get_if<std::string>(&v)) worksheet_write_string(ws, r, c, s->c_str(), nullptr);
        if (auto* d = std::get_if<double>(&v)) worksheet_write_number(ws, r, c, *d, nullptr);
      }
    }
  }
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  std::filesystem::remove(path);
  return out.str();
}

const std::vector<Cell> kHeader = {std::string("name"), std::string("type"), std::string("channels")};

// A device row: name, type, C, D, E, then the two streams F..O.
std::vector<Cell> Row(std::string name, std::string type, Cell c = 1.0, std::string mainBitrate = "", Cell fps = 25.0,
                      std::string secondDetectors = "Motion") {
  std::vector<Cell> r = {name, type, c, 30.0, 50.0};
  if (type == "camera" || type == "quillet" || type == "channel") {
    Cell bitrate = mainBitrate.empty() ? Cell(2.5) : Cell(mainBitrate);
    r.insert(r.end(), {bitrate, std::string("H264"), fps, std::string("1920X1080"), std::string("Embedded,Motion"), 0.5,
                       std::string("H265"), 5.0, std::string("640X480")});
    if (!secondDetectors.empty()) r.push_back(secondDetectors);
  }
  return r;
}

std::string Names(const std::vector<model::VideoDeviceParams>& devices) {
  std::string out;
  for (const auto& d : devices) {
    out += d.Name + "(" + d.Type + ")[";
    for (const auto& ch : d.Channels) out += ch.Name + ":" + std::to_string(ch.Streams.size()) + " ";
    out += "]";
  }
  return out;
}

TEST(SpreadsheetImport, RowsBecomeDevicesWithTheirChannels) {
  struct Case {
    std::string what;
    Sheet rows;
    std::string devices;  // names and channels, or the error's key and description
  };
  for (const auto& k : std::vector<Case>{
           {"only the header", {kHeader}, ""},
           {"an nvr and three channels", {kHeader, Row("Hall", "nvr", 4.0), Row("", "channel", 3.0)},
            "Hall(nvr)[Hall.0:2 Hall.1:2 Hall.2:2 ]"},
           {"a camera and one more channel", {kHeader, Row("Gate", "camera"), Row("", "channel", 1.0)},
            "Gate(camera)[Gate.0:2 Gate.1:2 ]"},
           {"a channel count that is no number adds one, 0 adds none",
            {kHeader, Row("Hall", "bridge", 2.0), Row("", "channel", std::string("x")), Row("", "channel", 0.0)},
            "Hall(bridge)[Hall.0:2 ]"},
           {"an empty row ends the sheet",
            {kHeader, Row("A", "camera"), Row("B", "quillet"), Row("C", "nvr"), {}, Row("D", "Camera")},
            "A(camera)[A.0:2 ]B(quillet)[B.0:2 ]C(nvr)[]"},
           {"a row type is compared exactly", {kHeader, Row("A", "Camera")},
            "error.wrong.param.in.import.file: wrong file scheme"},
           {"a channel before any device", {kHeader, Row("", "channel", 1.0)},
            "error.wrong.param.in.import.file: not found regular devices in file in order to import channel"},
           {"a bitrate that is no number", {kHeader, Row("A", "camera"), Row("B", "camera"), Row("C", "camera"), Row("D", "camera"), Row("E", "camera"), Row("F", "camera", 1.0, "abc")},
            "error.wrong.param.in.import.file: error while gettings bitrate for main stream in row 7"},
           {"frames per second that are no whole number", {kHeader, Row("A", "camera", 1.0, "", 2.5)},
            "error.wrong.param.in.import.file: error while gettings fps for main stream in row 2"},
           {"a channel count of a device that is no number", {kHeader, Row("A", "nvr", std::string("four"))},
            "error.wrong.param.in.import.file: error while gettings channels count in row 2"},
           {"a channel row past its bound", {kHeader, Row("A", "nvr"), Row("", "channel", 1e9)},
            "error.wrong.param.in.import.file: too many channels in row 3, at most 1024"},
           // Texts that read as no decimal number in writing: infinities and "not a number".
           {"a bitrate of nan", {kHeader, Row("A", "camera", 1.0, "nan")},
            "error.wrong.param.in.import.file: error while gettings bitrate for main stream in row 2"},
           {"a bitrate of inf", {kHeader, Row("A", "camera", 1.0, "inf")},
            "error.wrong.param.in.import.file: error while gettings bitrate for main stream in row 2"},
           {"a bitrate of -Infinity", {kHeader, Row("A", "camera", 1.0, "-Infinity")},
            "error.wrong.param.in.import.file: error while gettings bitrate for main stream in row 2"},
           {"a bitrate of NAN(1)", {kHeader, Row("A", "camera", 1.0, "NAN(1)")},
            "error.wrong.param.in.import.file: error while gettings bitrate for main stream in row 2"},
       }) {
    SCOPED_TRACE(k.what);
    auto got = ParseVideoDevicesWorkbook(Workbook({{"VideoDevices", k.rows}}));
    if (got) {
      EXPECT_EQ(Names(*got), k.devices);
    } else {
      auto kind = zc::As<apperror::Kind>(got.error());
      ASSERT_TRUE(kind) << got.error().Message();
      EXPECT_EQ(kind->App().Key + ": " + kind->App().Desc, k.devices);
      EXPECT_EQ(kind->Status(), 400);
    }
  }
}

TEST(SpreadsheetImport, TheCellsOfADeviceRow) {
  auto got = ParseVideoDevicesWorkbook(Workbook({{"VideoDevices", {kHeader, Row("Gate", "camera", 1.0, "", 25.0, "")}}}));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const auto& d = (*got)[0];
  EXPECT_EQ(d.ChannelsCount, 1);
  EXPECT_EQ(d.ArchiveDepthDays, 30);
  EXPECT_EQ(d.PercentRecordsPerDay, 50);
  EXPECT_EQ(d.ID, 0);
  ASSERT_EQ(d.Channels.size(), 1u);
  const auto& main = d.Channels[0].Streams[0];
  const auto& second = d.Channels[0].Streams[1];
  EXPECT_EQ(main.Bitrate, 2.5);
  EXPECT_EQ(main.CodecName, "H264");
  EXPECT_EQ(main.Fps, 25);
  EXPECT_EQ(main.Resolution, "1920X1080");
  EXPECT_EQ(main.Detectors, (std::vector<std::string>{"Embedded", "Motion"}));
  EXPECT_EQ(second.Bitrate, 0.5);
  EXPECT_EQ(second.CodecName, "H265");
  EXPECT_EQ(second.Fps, 5);
  // The detectors cell left empty at the end of the row: one empty name.
  EXPECT_EQ(second.Detectors, std::vector<std::string>{""});
}

// An empty row that ends the sheet is told at debug level; a sheet that simply runs out is not.
TEST(SpreadsheetImport, TheEmptyRowThatEndsTheSheetIsLogged) {
  struct Case {
    std::string what;
    Sheet rows;
    size_t lines;
  };
  for (const auto& k : std::vector<Case>{
           {"an empty row after a device", {kHeader, Row("A", "nvr"), {}, Row("B", "nvr")}, 1},
           {"the sheet's last row", {kHeader, Row("A", "nvr")}, 0},
       }) {
    SCOPED_TRACE(k.what);
    service::notification::testing::CapturedLog log;
    auto got = ParseVideoDevicesWorkbook(Workbook({{"VideoDevices", k.rows}}), log.logger);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), 1u);
    EXPECT_EQ(log.sink->Count(R"("msg":"end of file")"), k.lines);
    EXPECT_EQ(log.sink->Lines().size(), k.lines);
  }
}

// A channel row copies its cells into every channel it adds, and every channel takes its device's
// name: cells of the 32,767 characters a spreadsheet program lets a cell hold, or a detectors cell
// of as many commas, would come to gigabytes of devices from a file of kilobytes (a row of 1,024
// channels whose four stream texts name one such shared string is 128 MiB). What the devices
// hold is bounded, as a count of bytes of their texts, each detector name counting the memory of a
// text besides.
TEST(SpreadsheetImport, TheDevicesOfAFileAreHeldToABoundOfText) {
  const std::string longest(32767, 'x');
  const std::string commas(32767, ',');
  auto channelRow = [](Cell count, const std::string& text, const std::string& detectors) {
    return std::vector<Cell>{std::string(), std::string("channel"), count, 0.0, 0.0, 2.5, text, 25.0, text,
                             detectors, 0.5, text, 5.0, text, detectors};
  };
  struct Case {
    std::string what;
    Sheet rows;
    std::string refusal;  // empty: taken
  };
  const std::string refused =
      "error.wrong.param.in.import.file: the video devices in file hold more than 33554432 bytes of text";
  for (const auto& k : std::vector<Case>{
           {"1,024 channels of the longest codecs and resolutions",
            {kHeader, Row("Gate", "camera"), channelRow(1024.0, longest, "Motion")}, refused},
           {"100 channels of detectors cells of commas alone",
            {kHeader, Row("Gate", "camera"), channelRow(100.0, "H264", commas)}, refused},
           {"2,048 channels of a device of the longest name",
            {kHeader, Row(longest, "nvr"), channelRow(1024.0, "H264", "Motion"), channelRow(1024.0, "H264", "Motion")},
            refused},
           {"8,192 channels of ordinary texts",
            {kHeader, Row("Gate", "nvr"), channelRow(1024.0, "H264", "Embedded,Motion"),
             channelRow(1024.0, "H264", "Embedded,Motion"), channelRow(1024.0, "H264", "Embedded,Motion"),
             channelRow(1024.0, "H264", "Embedded,Motion"), channelRow(1024.0, "H264", "Embedded,Motion"),
             channelRow(1024.0, "H264", "Embedded,Motion"), channelRow(1024.0, "H264", "Embedded,Motion"),
             channelRow(1024.0, "H264", "Embedded,Motion")},
            ""},
           {"a device of the longest name and 50 channels of the longest texts",
            {kHeader, Row(longest, "camera"), channelRow(50.0, longest, "Motion")}, ""},
       }) {
    SCOPED_TRACE(k.what);
    const std::string file = Workbook({{"VideoDevices", k.rows}});
    EXPECT_LT(file.size(), 256u << 10);
    auto got = ParseVideoDevicesWorkbook(file);
    if (k.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->size(), 1u);
      for (const auto& ch : (*got)[0].Channels) ASSERT_EQ(ch.Streams.size(), 2u);
      continue;
    }
    ASSERT_FALSE(got) << (got->empty() ? 0 : (*got)[0].Channels.size()) << " channels taken";
    auto kind = zc::As<apperror::Kind>(got.error());
    ASSERT_TRUE(kind) << got.error().Message();
    EXPECT_EQ(kind->App().Key + ": " + kind->App().Desc, k.refusal);
    EXPECT_EQ(kind->Status(), 400);
  }
}

std::string Key(const Error& err) { return services::testing::Key(err); }

TEST(SpreadsheetImport, BodiesThatAreNoWorkbook) {
  EXPECT_EQ(Key(ParseVideoDevicesWorkbook(std::string(kMaxImportFileBytes + 1, 'x')).error()), "error.too.big.import.file");
  EXPECT_EQ(Key(ParseVideoDevicesWorkbook(std::string(kMaxImportFileBytes, 'x')).error()), "error.parse.import.file");
  EXPECT_EQ(Key(ParseVideoDevicesWorkbook("").error()), "error.parse.import.file");
  // A workbook without the sheet is the sender's mistake too, not the server's failure.
  auto other = ParseVideoDevicesWorkbook(Workbook({{"Cameras", {kHeader}}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(Key(other.error()), "error.parse.import.file");
  EXPECT_EQ(other.error().Message(),
            "error.parse.import.file: error during parse excel file: failed parse rows in file with error: sheet "
            "VideoDevices does not exist");
}

// An archive of the given parts, made by hand.
constexpr auto& Archive = zc::testing::ZipArchive;

const std::string kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="VideoDevices" sheetId="1" r:id="rId1"/></sheets></workbook>)";
const std::string kRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="worksheet" Target="/xl/worksheets/s.xml"/></Relationships>)";

std::vector<std::vector<std::string>> ReadAll(const std::string& bytes, uint64_t limit = 200ull << 20) {
  auto wb = xlsx::OpenWorkbook(bytes, {.max_unpacked_bytes = limit});
  EXPECT_TRUE(wb) << wb.error().Message();
  if (!wb) return {};
  auto rows = (*wb)->SheetRows("VideoDevices");
  EXPECT_TRUE(rows) << rows.error().Message();
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto more = (*rows)->Next();
    EXPECT_TRUE(more) << more.error().Message();
    if (!more || !*more) break;
    out.push_back((*rows)->Cells());
  }
  return out;
}

// The cells of the first row of the sheet VideoDevices, read with the bound given, or the error of
// the reading (the workbook and the sheet open).
Result<std::vector<std::string>> FirstRow(const std::string& bytes, uint64_t limit = 200ull << 20) {
  auto wb = xlsx::OpenWorkbook(bytes, {.max_unpacked_bytes = limit});
  EXPECT_TRUE(wb) << wb.error().Message();
  if (!wb) return Fail(wb.error());
  auto rows = (*wb)->SheetRows("VideoDevices");
  EXPECT_TRUE(rows) << rows.error().Message();
  if (!rows) return Fail(rows.error());
  auto more = (*rows)->Next();
  if (!more) return Fail(more.error());
  EXPECT_TRUE(*more) << "a sheet without rows";
  return (*rows)->Cells();
}

// A sheet that opens but does not read to its end is refused as a file that does not parse, with
// the reader's words: a bomb of more unpacked bytes than the import takes, XML broken half-way (a
// truncated upload, a NUL inside it), a shared string the workbook lacks. (The reader reads ahead,
// so the row it names is where its reading stopped, not always the row at fault.)
TEST(SpreadsheetImport, SheetsThatDoNotReadToTheirEnd) {
  const std::string row = R"(<row><c t="inlineStr"><is><t>Gate</t></is></c><c t="inlineStr"><is><t>nvr</t></is></c>)"
                          R"(<c><v>1</v></c><c><v>30</v></c><c><v>50</v></c></row>)";
  const std::string head = R"(<worksheet><sheetData>)" + row + row;
  const std::string bomb = head + std::string((200u << 20) + 1, ' ') + "</sheetData></worksheet>";
  for (const auto& [sheet, want] : std::vector<std::pair<std::string, std::string>>{
           {bomb, "xlsx: the workbook unpacks to more than the 209715200 bytes allowed"},
           {head + R"(<row><c t="inlineStr"><is><t>Ga)", "xlsx: no element found at line 1"},
           {head + std::string("<row><c>\0</c></row></sheetData></worksheet>", 43), "xlsx: not well-formed (invalid token) at line 1"},
           {head + R"(<row><c t="s"><v>7</v></c></row></sheetData></worksheet>)", "xlsx: shared string 7 does not exist"},
       }) {
    SCOPED_TRACE(want);
    auto got = ParseVideoDevicesWorkbook(
        Archive({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/s.xml", sheet}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(Key(got.error()), "error.parse.import.file");
    const std::string text = got.error().Message();
    EXPECT_EQ(text.rfind("error.parse.import.file: error during parse excel file: failed getting colls from row ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(": " + want)) << text;
  }
}

TEST(XlsxReader, CellsRowsAndTheUnpackedBound) {
  // Inline strings and booleans, a cell without a reference after one with, a gap inside a row,
  // rows without numbers, a skipped row number read as a row without cells, phonetic runs left out.
  const std::string sheet =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Gate</t><rPh><t>ゲート</t></rPh></is></c><c t="b"><v>1</v></c><c r="E1"><v>7</v></c><c r="F1" t="inlineStr"><is><t></t></is></c></row>)"
      R"(<row><c><v>2</v></c></row><row r="4"><c r="B4" t="s"><v>0</v></c></row></sheetData></worksheet>)";
  const std::string shared =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><r><t>Ha</t></r><r><t>ll</t></r></si></sst>)";
  auto bytes = Archive({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels},
                        {"xl/sharedStrings.xml", shared}, {"xl/worksheets/s.xml", sheet}});
  EXPECT_EQ(ReadAll(bytes), (std::vector<std::vector<std::string>>{
                                {"Gate", "TRUE", "", "", "7"}, {"2"}, {}, {"", "Hall"}}));

  // A sheet that unpacks beyond the bound is refused however small the archive.
  const std::string big = R"(<worksheet><sheetData>)" + std::string(4 << 20, ' ') + R"(</sheetData></worksheet>)";
  auto bomb = Archive({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/s.xml", big}});
  EXPECT_LT(bomb.size(), 64u << 10);
  auto next = FirstRow(bomb, 1 << 20);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "xlsx: the workbook unpacks to more than the 1048576 bytes allowed");

  // Shared strings named by many cells come out once per cell: what a sheet's cells give is held to
  // the same bound, however few bytes the archive and its parts hold: 64 KiB named by 16 cells
  // come to the bound of 1 MiB exactly, named by 17 they pass it.
  const std::string wide(64 << 10, 'w');
  for (const auto& [cells, within] : std::vector<std::pair<int, bool>>{{16, true}, {17, false}}) {
    SCOPED_TRACE(cells);
    std::string row = "<row>";
    for (int i = 0; i < cells; ++i) row += R"(<c t="s"><v>0</v></c>)";
    const std::string archive = Archive({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels},
                                         {"xl/sharedStrings.xml", "<sst><si><t>" + wide + "</t></si></sst>"},
                                         {"xl/worksheets/s.xml", "<worksheet><sheetData>" + row + "</row></sheetData></worksheet>"}});
    EXPECT_LT(archive.size(), 8u << 10);
    auto n = FirstRow(archive, 1 << 20);
    if (within) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(n->size(), static_cast<size_t>(cells));
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), "xlsx: the sheet's cells come to more than the 1048576 bytes allowed");
    }
  }

  // A shared string that does not exist, a cell beyond the last column, XML that does not parse.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {R"(<worksheet><sheetData><row><c t="s"><v>3</v></c></row></sheetData></worksheet>)", "xlsx: shared string 3 does not exist"},
           {R"(<worksheet><sheetData><row><c r="ZZZZ1"><v>1</v></c></row></sheetData></worksheet>)", "xlsx: cell ZZZZ1 lies beyond the last column"},
           {R"(<worksheet><sheetData><row><c></row></sheetData></worksheet>)", "xlsx: mismatched tag at line 1"},
       }) {
    SCOPED_TRACE(want);
    const std::string archive =
        Archive({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/s.xml", body}});
    auto n = FirstRow(archive);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), want);
  }
}

// Rows numbered far apart: Next reads each number the sheet skips as a row without cells (the
// video-device import ends at the first), NextWritten reads only the rows the sheet writes, in as
// many steps as it writes rows, each with the number the sheet gives it.
TEST(XlsxReader, RowsNumberedFarApart) {
  const std::string sheet = R"(<worksheet><sheetData><row r="1"><c><v>1</v></c></row>)"
                            R"(<row r="4000000000"/><row><c><v>2</v></c></row>)"
                            R"(<row r="18446744073709551615"><c><v>3</v></c></row></sheetData></worksheet>)";
  const std::string archive =
      Archive({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/s.xml", sheet}});
  auto wb = xlsx::OpenWorkbook(archive);
  ASSERT_TRUE(wb) << wb.error().Message();
  auto written = (*wb)->SheetRows("VideoDevices");
  ASSERT_TRUE(written);
  std::vector<std::pair<uint64_t, std::vector<std::string>>> got;
  for (int step = 0; step < 10; ++step) {
    auto more = (*written)->NextWritten();
    ASSERT_TRUE(more) << more.error().Message();
    if (!*more) break;
    got.emplace_back((*written)->Number(), (*written)->Cells());
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::vector<std::string>>>{
                     {1, {"1"}}, {4000000000, {}}, {4000000001, {"2"}}, {18446744073709551615u, {"3"}}}));

  auto every = (*wb)->SheetRows("VideoDevices");
  ASSERT_TRUE(every);
  got.clear();
  for (int step = 0; step < 3; ++step) {
    auto more = (*every)->Next();
    ASSERT_TRUE(more && *more);
    got.emplace_back((*every)->Number(), (*every)->Cells());
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::vector<std::string>>>{{1, {"1"}}, {2, {}}, {3, {}}}));
}

// The error that ends the reading of the sheet, whether the workbook does not open or a row does
// not read; empty when the sheet reads to its end. Each row read is handed to seen.
std::string RefusalOf(const std::string& archive, uint64_t bound,
                      const std::function<void(const std::vector<std::string>&)>& seen = {}) {
  auto wb = xlsx::OpenWorkbook(archive, {.max_unpacked_bytes = bound});
  if (!wb) return wb.error().Message();
  auto rows = (*wb)->SheetRows("VideoDevices");
  EXPECT_TRUE(rows) << rows.error().Message();
  if (!rows) return "";
  for (;;) {
    auto more = (*rows)->Next();
    if (!more) return more.error().Message();
    if (!*more) return "";
    if (seen) seen((*rows)->Cells());
  }
}

// What the reader keeps counts towards the bound as well as what it unpacks: shared strings of a
// few bytes of XML each, and the empty cells that a reference to a far column skips, would
// otherwise take many times the bound in memory from a small archive (a thousand rows that each
// name the last column are half a gigabyte of empty cells).
TEST(XlsxReader, WhatTheReaderKeepsCountsTowardsTheBound) {
  const uint64_t bound = 1 << 20;
  const std::string refused = "xlsx: the workbook unpacks to more than the 1048576 bytes allowed";
  const std::string plain = R"(<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>)";
  std::string shared = "<sst>";
  for (int i = 0; i < 200'000; ++i) shared += "<si/>";
  shared += "</sst>";
  ASSERT_LT(shared.size(), bound);
  auto strings = Archive({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels},
                          {"xl/sharedStrings.xml", shared}, {"xl/worksheets/s.xml", plain}});
  EXPECT_EQ(RefusalOf(strings, bound), refused) << "200,000 shared strings under a bound of 1 MiB";

  std::string far = "<worksheet><sheetData>";
  for (int i = 1; i <= 1000; ++i) far += R"(<row><c r="XFD)" + std::to_string(i) + R"("><v>1</v></c></row>)";
  far += "</sheetData></worksheet>";
  ASSERT_LT(far.size(), 64u << 10);
  auto wide = Archive({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/s.xml", far}});
  size_t read = 0;
  EXPECT_EQ(RefusalOf(wide, bound, [&](const std::vector<std::string>&) { ++read; }),
            "xlsx: the sheet's cells come to more than the 1048576 bytes allowed")
      << read << " rows of 16,384 cells read under a bound of 1 MiB";

  // Cells far apart in a row of their own, and many shared strings, within the bound.
  std::string some = "<sst>";
  for (int i = 0; i < 1000; ++i) some += "<si><t>s" + std::to_string(i) + "</t></si>";
  some += "</sst>";
  const std::string apart = R"(<worksheet><sheetData><row><c r="A1"><v>1</v></c><c r="CV1" t="s"><v>999</v></c></row>)"
                            R"(</sheetData></worksheet>)";
  auto fine = Archive({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels},
                       {"xl/sharedStrings.xml", some}, {"xl/worksheets/s.xml", apart}});
  auto got = ReadAll(fine, bound);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 100u);
  EXPECT_EQ(got[0].front(), "1");
  EXPECT_EQ(got[0].back(), "s999");
}

// No part of a workbook declares a document type: a declaration is refused wherever it stands,
// before any entity it declares is expanded. (An entity of entities would otherwise unpack to
// megabytes of cell text from a part of a few hundred bytes, far beyond the bound on unpacked
// bytes, and to a hundred times the bound from a part that fills it.)
TEST(XlsxReader, PartsThatDeclareADocumentTypeAreRefused) {
  const std::string dtd = zc::testing::NestedEntities(4);
  std::string cells;
  for (int i = 0; i < 7; ++i) cells += "<c><v>&e4;</v></c>";
  const std::string sheet = dtd + "<worksheet><sheetData><row>" + cells + "</row></sheetData></worksheet>";
  const std::string shared = dtd + "<sst><si><t>&e4;</t></si></sst>";
  const std::string plain = R"(<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>)";
  const std::string refused = "xlsx: a part declares a document type, which no workbook does";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> parts;
  } cases[] = {
      {"a sheet", {{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/s.xml", sheet}}},
      {"the shared strings",
       {{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/sharedStrings.xml", shared},
        {"xl/worksheets/s.xml", plain}}},
      {"the workbook", {{"xl/workbook.xml", "<!DOCTYPE workbook>" + kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels},
                        {"xl/worksheets/s.xml", plain}}},
      {"the relations", {{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", dtd + kRels},
                         {"xl/worksheets/s.xml", plain}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RefusalOf(Archive(c.parts), 64 << 10,
                        [](const std::vector<std::string>& cells) {
                          for (const auto& cell : cells) EXPECT_LT(cell.size(), 64u << 10) << "a cell beyond the bound";
                        }),
              refused);
  }
  // The video-device import says so as a file that does not parse.
  auto got = ParseVideoDevicesWorkbook(Archive(cases[0].parts));
  ASSERT_FALSE(got);
  EXPECT_EQ(Key(got.error()), "error.parse.import.file");
  EXPECT_TRUE(got.error().Message().ends_with(": " + refused)) << got.error().Message();
}

// A device workbook is read in its turn among the workbooks the process reads at once, the plate
// lists' imports with it: while the bound is held it waits, past its wait it is refused as busy
// (503, ask again) and not as a file at fault, and it is read once a turn comes; the turn is
// given back after.
TEST(SpreadsheetImport, AWorkbookIsReadInItsTurnWithinTheProcesssBound) {
  using namespace std::chrono_literals;
  const auto& budget = xlsx::ProcessUnpackBudget();
  const std::string file = Workbook({{"VideoDevices", {kHeader, Row("Gate", "camera", 1.0, "", 25.0, "")}}});
  const log::Logger quiet(nullptr, log::Level::Panic);
  auto others = budget->Take(Context(), budget->Limit());  // as if other workbooks were being read
  ASSERT_TRUE(others);
  auto busy = ParseVideoDevicesWorkbook(file, quiet, 100ms);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrUnavailable())) << busy.error().Message();
  EXPECT_FALSE(zc::As<apperror::Kind>(busy.error())) << "no fault of the file's";
  std::thread leave([&] {
    std::this_thread::sleep_for(100ms);
    others->Release();
  });
  auto got = ParseVideoDevicesWorkbook(file, quiet, 30s);
  leave.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(budget->Held(), 0u);
}

}  // namespace
}  // namespace zc::service::site
