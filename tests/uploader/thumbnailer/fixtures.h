// Test media made by the ffmpeg tool: still images in each accepted format and short videos.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/process/process.h"

namespace zc::uploader::testing {

// Runs ffmpeg with the arguments; fails the test when it fails.
inline void FFmpeg(std::vector<std::string> args) {
  process::Command cmd;
  cmd.path = "ffmpeg";
  cmd.args = {"-v", "error", "-y"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.capture_stderr = true;
  auto out = process::Run(Context(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(out->status.Success()) << out->err;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An image of width x height in the format the file name's extension names.
inline std::string MakeImage(const std::filesystem::path& dir, int width, int height, const std::string& ext) {
  auto path = dir / ("img-" + std::to_string(width) + "x" + std::to_string(height) + "." + ext);
  FFmpeg({"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=1",
          "-frames:v", "1", path.string()});
  return ReadFile(path);
}

// A video of the given length in seconds; returns its path.
inline std::string MakeVideo(const std::filesystem::path& dir, const std::string& seconds) {
  auto path = dir / ("video-" + seconds + ".mp4");
  FFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", seconds, "-c:v", "mpeg4", path.string()});
  return path.string();
}

inline bool IsJPEG(const std::string& bytes) { return bytes.rfind("\xFF\xD8\xFF", 0) == 0; }
inline bool IsPNG(const std::string& bytes) { return bytes.rfind("\x89PNG", 0) == 0; }

}  // namespace zc::uploader::testing
