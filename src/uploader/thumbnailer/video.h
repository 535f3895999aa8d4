// Frames of videos, taken by the ffmpeg executable.
#pragma once

#include <chrono>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::uploader::thumbnailer {

// The longest an ffmpeg run may take; its process tree is then killed.
inline constexpr std::chrono::seconds kFrameTimeLimit{60};

// The frame at 1 second into the video at path, as one JPEG image: ffmpeg (found through the
// search path, run in the working folder) with "-i <path> -f image2 -c:v mjpeg -ss 1 -vframes 1
// pipe:1". A failed run logs ffmpeg's standard error at error level and returns the failure; a run
// past the limit ends the same way.
Result<std::string> VideoFrame(const Context& ctx, const log::Logger& logger, const std::string& path,
                               std::chrono::milliseconds limit = kFrameTimeLimit);

}  // namespace zc::uploader::thumbnailer
