#include "cloud/handler/shared/download.h"

namespace zc::shared {

void DownloadWriter::Start(std::string_view content_type, int64_t length) {
  content_type_ = std::string(content_type);
  length_ = length;
  wanted_ = true;
}

void DownloadWriter::writeHeader() {
  if (started_ || !wanted_) return;
  if (!content_type_.empty()) w_.Header().Set("Content-Type", content_type_);
  if (length_ > 0) w_.Header().Set("Content-Length", std::to_string(length_));
  w_.WriteHeader(http::StatusOK);
  started_ = true;
}

Error DownloadWriter::Write(std::string_view data) {
  pending_.append(data);
  return pending_.size() >= kDownloadPiece ? Send() : Error();
}

Error DownloadWriter::Send() {
  writeHeader();
  if (pending_.empty()) return Error();
  auto n = w_.Write(pending_);
  pending_.clear();
  if (!n) return n.error();
  if (auto* f = http::AsFlusher(w_)) f->Flush();
  return Error();
}

}  // namespace zc::shared
