// Test media made by the ffmpeg tool: still images in each accepted format and short videos.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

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

// A PNG of width x height black 8-bit grey pixels: small on disk (the rows of zeros compress
// about a thousand times), huge once decoded.
inline std::string MakePNGBomb(uint32_t width, uint32_t height) {
  auto be32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, no filter method, no interlace
  chunk(png, "IHDR", ihdr);
  // Each row: filter byte 0 and width zeros.
  z_stream z{};
  deflateInit(&z, 1);
  std::string rows(static_cast<size_t>(width + 1) * 64, '\0'), idat, out(1 << 20, '\0');
  for (uint32_t y = 0; y < height; y += 64) {
    uint32_t n = std::min<uint32_t>(64, height - y);
    z.next_in = reinterpret_cast<Bytef*>(rows.data());
    z.avail_in = static_cast<uInt>((width + 1) * n);
    int flush = y + n >= height ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      idat.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  return png;
}

// A valid progressive JPEG of side x side grey pixels (side a multiple of 1024) whose AC
// coefficients come one at a time in successive-approximation scans: after the DC scan, for each
// of the first `bands` coefficients 14 scans (a first of bit 13, refinements down to bit 0), each
// of all-zero data that end-of-band runs of 2^14 blocks keep tiny. `junk` bytes that belong to no
// marker go before every scan's header, as decoders skip them. A few hundred kilobytes that decode
// the frame once per scan.
inline std::string MakeJPEGScanBomb(uint32_t side, int bands, size_t junk = 0) {
  const uint32_t blocks = (side / 8) * (side / 8);
  auto seg = [](std::string& out, uint8_t marker, const std::string& data) {
    out += '\xFF';
    out += static_cast<char>(marker);
    const size_t n = data.size() + 2;
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
    out += data;
  };
  std::string out("\xFF\xD8", 2);
  seg(out, 0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  std::string sof = {8, static_cast<char>(side >> 8), static_cast<char>(side & 0xFF), static_cast<char>(side >> 8),
                     static_cast<char>(side & 0xFF), 1, 1, 0x11, 0};
  seg(out, 0xC2, sof);
  // DC table 0: one code '0' for category 0; AC table 0: one code '0' for EOB run 0xE0 (2^14 plus
  // 14 more bits).
  std::string dc(1, '\x00'), ac(1, '\x10');
  dc += '\x01';
  ac += '\x01';
  dc += std::string(15, '\0');
  ac += std::string(15, '\0');
  dc += '\x00';
  ac += '\xE0';
  seg(out, 0xC4, dc);
  seg(out, 0xC4, ac);
  auto scan = [&](int ss, int se, int ah, int al, const std::string& data) {
    out += std::string(junk, '\x5A');
    seg(out, 0xDA, std::string{1, 1, 0, static_cast<char>(ss), static_cast<char>(se), static_cast<char>((ah << 4) | al)});
    out += data;
  };
  scan(0, 0, 0, 0, std::string(blocks / 8, '\0'));
  const std::string acdata(((blocks / 16384) * 15 + 7) / 8, '\0');
  for (int k = 1; k <= bands; ++k) {
    scan(k, k, 0, 13, acdata);
    for (int al = 12; al >= 0; --al) scan(k, k, al + 1, al, acdata);
  }
  out += std::string("\xFF\xD9", 2);
  return out;
}

inline bool IsJPEG(const std::string& bytes) { return bytes.rfind("\xFF\xD8\xFF", 0) == 0; }
inline bool IsPNG(const std::string& bytes) { return bytes.rfind("\x89PNG", 0) == 0; }

}  // namespace zc::uploader::testing
