// The spreadsheet of video devices: the sheet "VideoDevices" of an xlsx workbook read into the
// device parameters a container creation or change takes. A row is a device ("camera",
// "quillet", "nvr", "bridge") or channels of the device above it ("channel"); the first row is a
// header; an empty row ends the sheet. All or nothing: any error gives no device.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "cloud/model/containers.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::service::site {

// The largest body taken.
inline constexpr size_t kMaxImportFileBytes = 10 * 1048576;
// The most channels one channel row adds, and the most channels and devices in one file.
inline constexpr int64_t kMaxChannelsPerRow = 1024;
inline constexpr size_t kMaxImportChannels = 65536;
inline constexpr size_t kMaxImportDevices = 65536;
// The most bytes of text the devices of one file may hold: their names, the channels' names,
// codecs, resolutions and detector names, each detector name counting the memory of a text
// besides. A channel row copies its cells into every channel it adds, so the cells the reader
// bounds would otherwise come out many times over.
inline constexpr size_t kMaxImportTextBytes = 32 * 1048576;

// Forbidden "error.too.big.import.file" above kMaxImportFileBytes; validation
// "error.parse.import.file" for a body that is no workbook, one without the sheet (its cause
// "failed parse rows in file with error: ...") and one whose sheet does not read to its end (its
// cause "failed getting colls from row N: ..."); validation "error.wrong.param.in.import.file"
// for a row whose cells do not make a device. An empty row that ends the sheet is logged at debug
// level ("end of file") to log. The workbook is read in its turn among those the process reads at
// once (xlsx::WaitTurn), waiting at most turn_wait; past it the error holds ErrUnavailable() (503,
// ask again), the file judged in no way.
Result<std::vector<model::VideoDeviceParams>> ParseVideoDevicesWorkbook(
    std::string_view body, const log::Logger& log = log::Logger(nullptr, log::Level::Panic),
    std::chrono::nanoseconds turn_wait = std::chrono::seconds(20));

// The refusal of a body over kMaxImportFileBytes (forbidden "error.too.big.import.file"), also
// for one the HTTP server stopped reading at its route's limit.
Error TooBigImportFileError();

}  // namespace zc::service::site
