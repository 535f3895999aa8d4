// The destination of a file an answer streams: the status and headers go with the first bytes
// sent (or with the closing Send of an empty body), so a source that fails before them (the
// upload service away, or without the file) still leaves room for an error answer; the body
// leaves in chunks of kDownloadPiece as they come, each handed to the connection before the next
// is gathered, so a file of any size costs bounded memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/http.h"
#include "common/io/io.h"

namespace zc::shared {

inline constexpr size_t kDownloadPiece = 256 * 1024;

class DownloadWriter final : public io::Writer {
 public:
  explicit DownloadWriter(http::ResponseWriter& w) : w_(w) {}
  // Status 200 with the type (when not empty) and the length (when above 0), written with the
  // first bytes sent.
  void Start(std::string_view content_type, int64_t length);
  Error Write(std::string_view data) override;
  // The status once started, and what is still gathered, sent.
  Error Send();
  // Whether the status has gone: a later failure can only break the transfer off.
  bool Started() const { return started_; }

 private:
  void writeHeader();

  http::ResponseWriter& w_;
  std::string pending_;
  std::string content_type_;
  int64_t length_ = 0;
  bool wanted_ = false;
  bool started_ = false;
};

}  // namespace zc::shared
