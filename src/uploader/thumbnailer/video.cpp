#include "uploader/thumbnailer/video.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/process/process.h"

namespace zc::uploader::thumbnailer {
namespace {

// Video MIME types and the demuxers that read them. Each reads its one input and opens no other
// (the MP4 demuxer would follow external data references only when told to).
constexpr std::pair<std::string_view, std::string_view> kDemuxers[] = {
    {"video/3gpp", "3gp"},
    {"video/3gpp2", "3g2"},
    {"video/avi", "avi"},
    {"video/h264", "h264"},
    {"video/h265", "hevc"},
    {"video/mj2", "mj2"},
    {"video/mp2t", "mpegts"},
    {"video/mp4", "mp4"},
    {"video/mpeg", "mpeg"},
    {"video/msvideo", "avi"},
    {"video/ogg", "ogg"},
    {"video/quicktime", "mov"},
    {"video/webm", "webm"},
    {"video/x-flv", "flv"},
    {"video/x-m4v", "mp4"},
    {"video/x-matroska", "matroska"},
    {"video/x-motion-jpeg", "mjpeg"},
    {"video/x-ms-asf", "asf"},
    {"video/x-ms-wmv", "asf"},
    {"video/x-msvideo", "avi"},
};

// ffmpeg's words, in lower case, for input that its demuxer or decoder cannot read
// (AVERROR_INVALIDDATA, a container whose header ends or breaks before its streams are known, a
// stream whose parameters no packet gave).
constexpr std::string_view kUnreadableMarks[] = {"invalid data found when processing input", "error reading header",
                                                 "could not find codec parameters"};

// What ffmpeg says when the input gave it no stream the JPEG output can take.
constexpr std::string_view kNoStreamForOutput = "does not contain any stream";

class UnreadableVideo final : public ErrorImpl {
 public:
  explicit UnreadableVideo(std::string_view demuxer) : demuxer_(demuxer) {}
  std::string Message() const override { return fmt::format("video: the content is not a readable {} video", demuxer_); }

 private:
  std::string demuxer_;
};

// ffmpeg read the video to its end and found no frame at 1 s: the video is shorter than that.
const Error& ErrNoFrameAtOneSecond() {
  static const Error& err = *new Error(NewError("video: no frame at 1 s, the video is shorter"));
  return err;
}

// ffmpeg read the container and found sound in it but no picture: a recording of sound alone.
const Error& ErrNoVideoStream() {
  static const Error& err = *new Error(NewError("video: the file holds sound but no video stream"));
  return err;
}

// Whether the input's listing in ffmpeg's standard error names a stream of the given kind
// ("Video", "Audio"): its lines read "  Stream #0:0[0x1](und): Audio: aac ...".
bool ListsStream(std::string_view stderr_text, std::string_view kind) {
  for (size_t at = stderr_text.find("Stream #0:"); at != std::string_view::npos;
       at = stderr_text.find("Stream #0:", at + 1)) {
    const size_t end = std::min(stderr_text.find('\n', at), stderr_text.size());
    const std::string_view line = stderr_text.substr(at, end - at);
    const size_t colon = line.find(": ");
    if (colon != std::string_view::npos && line.substr(colon + 2).starts_with(kind)) return true;
  }
  return false;
}

}  // namespace

bool IsNoFrameAtOneSecond(const Error& err) { return Is(err, ErrNoFrameAtOneSecond()); }

bool IsNoVideoStream(const Error& err) { return Is(err, ErrNoVideoStream()); }

bool IsUnreadableVideo(const Error& err) { return As<UnreadableVideo>(err) != nullptr; }

bool IsExecutable(std::string_view head) { return head.starts_with("MZ"); }

std::string_view DemuxerFor(std::string_view mime) {
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  std::string lower(mime);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [type, demuxer] : kDemuxers) {
    if (type == lower) return demuxer;
  }
  return {};
}

Result<std::string> VideoFrame(const Context& ctx, const log::Logger& logger, const std::string& path,
                               std::string_view demuxer, std::chrono::milliseconds limit) {
  if (demuxer.empty()) return Fail(NewError("no demuxer for the video"));
  process::Command cmd;
  cmd.path = "ffmpeg";
  // Standard input is /dev/null. The input path comes from the store, never from a request; the
  // "file:" prefix keeps any other protocol from being read out of it.
  cmd.args = {"-f", std::string(demuxer), "-protocol_whitelist", "file", "-format_whitelist", std::string(demuxer),
              "-i", "file:" + path, "-f", "image2", "-c:v", "mjpeg", "-ss", "1", "-vframes", "1", "pipe:1"};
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
    // ffmpeg ran to its end and refused the content itself: the bytes are no such video.
    const bool exited = out && !timed_out && out->status.code > 0;
    if (exited) {
      std::string lower = stderr_text;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto mark : kUnreadableMarks) {
        if (lower.find(mark) != std::string::npos) return Fail(Error(std::make_shared<UnreadableVideo>(demuxer)));
      }
      // The demuxer read the whole file looking for its header and met the end (the Ogg demuxer
      // given bytes of another container): ffmpeg names the input and says so.
      if (stderr_text.find("file:" + path + ": End of file") != std::string::npos) {
        return Fail(Error(std::make_shared<UnreadableVideo>(demuxer)));
      }
      if (lower.find(kNoStreamForOutput) != std::string::npos) {
        // Sound alone is a file of its type all the same; no stream at all, or only streams of
        // no known kind, is a container cut before its streams were described.
        if (ListsStream(stderr_text, "Audio") && !ListsStream(stderr_text, "Video")) return Fail(ErrNoVideoStream());
        return Fail(Error(std::make_shared<UnreadableVideo>(demuxer)));
      }
    }
    return Fail(err);
  }
  if (out->out.empty()) return Fail(ErrNoFrameAtOneSecond());
  return std::move(out->out);
}

}  // namespace zc::uploader::thumbnailer
