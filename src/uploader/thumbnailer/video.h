// Frames of videos, taken by the ffmpeg executable.
//
// ffmpeg reads exactly one input, the stored file, with the demuxer its stored MIME type names:
// nothing in the file's content chooses how it is read. Only the "file" protocol is allowed and
// only that one demuxer, so a file that names other files or addresses (a concat list, an HLS
// playlist, an http:// reference) fails instead of being followed. A MIME type that names no
// demuxer of the table gets no frame at all.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::uploader::thumbnailer {

// The longest an ffmpeg run may take; its process tree is then killed.
inline constexpr std::chrono::seconds kFrameTimeLimit{60};

// The ffmpeg demuxer for a video's MIME type (letter case and parameters after ";" ignored):
// "mp4" for video/mp4, "matroska" for video/x-matroska, ... Empty for a type of no container
// that ffmpeg reads on its own, without opening further inputs.
std::string_view DemuxerFor(std::string_view mime);

// "video: the content is not a readable <demuxer> video": ffmpeg ended with a failure and said that
// the stored bytes are no data its demuxer or decoder reads ("Invalid data found when processing
// input", "error reading header", "Could not find codec parameters", in any letter case, or
// "file:<path>: End of file": the demuxer met the end looking for its header), or that
// the input gave no stream at all (a container cut before its streams were described). The same
// bytes fail again however often they are sent (IsRefusedContent holds for it).
bool IsUnreadableVideo(const Error& err);

// "video: no frame at 1 s, the video is shorter": ffmpeg read the video and ended well, but the
// video ends before 1 s (a short clip), so there is no frame to take there.
bool IsNoFrameAtOneSecond(const Error& err);

// "video: the file holds sound but no video stream": ffmpeg read the container, which lists
// sound streams and no video stream (a recording of sound alone, typed as a video).
bool IsNoVideoStream(const Error& err);

// Whether the first bytes of a file are those of a Windows executable ("MZ"): VMS exports ship
// self-playing players typed as videos, which no demuxer reads.
bool IsExecutable(std::string_view head);

// The frame at 1 second into the video at path, as one JPEG image: ffmpeg (found through the
// search path, run in the working folder) with "-f <demuxer> -protocol_whitelist file
// -format_whitelist <demuxer> -i file:<path> -f image2 -c:v mjpeg -ss 1 -vframes 1 pipe:1". A
// failed run logs ffmpeg's standard error at error level and returns the failure (IsUnreadableVideo
// for content ffmpeg cannot read); a run past the limit ends the same way. A video shorter than 1 s
// gives no frame (IsNoFrameAtOneSecond).
Result<std::string> VideoFrame(const Context& ctx, const log::Logger& logger, const std::string& path,
                               std::string_view demuxer, std::chrono::milliseconds limit = kFrameTimeLimit);

}  // namespace zc::uploader::thumbnailer
