#include "uploader/thumbnailer/video.h"

#include <fmt/format.h>

#include "common/process/process.h"

namespace zc::uploader::thumbnailer {

Result<std::string> VideoFrame(const Context& ctx, const log::Logger& logger, const std::string& path,
                               std::chrono::milliseconds limit) {
  process::Command cmd;
  cmd.path = "ffmpeg";
  // Standard input is /dev/null. The input path comes from the store, never from a request.
  cmd.args = {"-i", path, "-f", "image2", "-c:v", "mjpeg", "-ss", "1", "-vframes", "1", "pipe:1"};
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  auto [limited, cancel] = WithTimeout(ctx, limit);
  auto out = process::Run(limited, cmd);
  bool timed_out = limited.Err() && !ctx.Err();
  cancel();
  Error err;
  std::string stderr_text;
  if (!out) {
    err = out.error();
  } else {
    stderr_text = out->err;
    err = out->status.AsError();
  }
  if (timed_out) err = Errorf("ffmpeg ran longer than {}: {}", log::FormatDuration(limit), err);
  if (err) {
    logger.WithError(err).WithField("stderr", stderr_text).Error("ffmpeg failed to take a video frame");
    return Fail(err);
  }
  if (out->out.empty()) return Fail(NewError("ffmpeg gave no video frame"));
  return std::move(out->out);
}

}  // namespace zc::uploader::thumbnailer
