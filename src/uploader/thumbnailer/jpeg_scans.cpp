#include "uploader/thumbnailer/jpeg_scans.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zc::uploader::thumbnailer {
namespace {

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kTEM = 0x01;

// Frame headers: C0 to CF but DHT (C4), JPG (C8) and DAC (CC).
bool IsFrameHeader(uint8_t code) { return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC; }
bool IsProgressiveFrame(uint8_t code) { return code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE; }
bool IsRestart(uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

// The place just after the next FF byte from i on; past the end (size + 1) when there is none.
size_t AfterNextFF(std::string_view bytes, size_t i) {
  const void* ff = std::memchr(bytes.data() + i, 0xFF, bytes.size() - i);
  if (ff == nullptr) return bytes.size() + 1;
  return static_cast<size_t>(static_cast<const char*>(ff) - bytes.data()) + 1;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace

int64_t JpegScanWalk::Work() const { return SaturatingMul(SaturatingMul(component_scans_, width_), height_); }

void JpegScanWalk::Marker(uint8_t code) {
  if (code == kEOI) {
    state_ = State::kEnded;
  } else if (code == kSOI || code == kTEM || IsRestart(code)) {
    // Markers that stand alone, without a length.
    state_ = State::kMarker;
  } else {
    code_ = code;
    state_ = State::kLengthHigh;
  }
}

void JpegScanWalk::SegmentEnd() {
  if (IsFrameHeader(code_)) {
    // Precision, height, width (big-endian), the number of components.
    if (head_len_ < 5 || HasFrame()) {
      state_ = State::kEnded;
      return;
    }
    height_ = (int64_t{head_[1]} << 8) | head_[2];
    width_ = (int64_t{head_[3]} << 8) | head_[4];
    progressive_ = IsProgressiveFrame(code_);
    // A frame of no width is refused by the decoder; one read once costs what its pixels cost.
    state_ = width_ > 0 && progressive_ ? State::kMarker : State::kEnded;
    return;
  }
  if (code_ == kSOS) {
    if (head_len_ < 1 || !HasFrame()) {
      state_ = State::kEnded;
      return;
    }
    component_scans_ += head_[0];
    state_ = State::kEntropy;
    return;
  }
  state_ = State::kMarker;
}

bool JpegScanWalk::Feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && state_ != State::kEnded) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    switch (state_) {
      case State::kStart:
        if (b != 0xFF) {
          state_ = State::kEnded;
          break;
        }
        state_ = State::kStartCode;
        ++i;
        break;
      case State::kStartCode:
        state_ = b == kSOI ? State::kMarker : State::kEnded;
        ++i;
        break;
      case State::kMarker:
        // Bytes before a marker that belong to none are skipped, as decoders skip them (with a
        // warning): a walk that ended at them would let what follows go uncounted.
        i = AfterNextFF(bytes, i);
        if (i <= bytes.size()) state_ = State::kCode;
        break;
      case State::kCode:
        ++i;
        if (b == 0xFF) break;  // fill bytes
        if (b == 0x00) {
          state_ = State::kMarker;  // no marker: skipped as decoders do
          break;
        }
        Marker(b);
        break;
      case State::kLengthHigh:
        left_ = uint32_t{b} << 8;
        state_ = State::kLengthLow;
        ++i;
        break;
      case State::kLengthLow:
        left_ |= b;
        ++i;
        if (left_ < 2) {
          state_ = State::kEnded;
          break;
        }
        left_ -= 2;
        head_len_ = 0;
        state_ = State::kSegment;
        if (left_ == 0) SegmentEnd();
        break;
      case State::kSegment: {
        const size_t take = std::min<size_t>(left_, bytes.size() - i);
        const size_t keep = std::min<size_t>(take, sizeof head_ - head_len_);
        std::memcpy(head_ + head_len_, bytes.data() + i, keep);
        head_len_ += static_cast<uint32_t>(keep);
        left_ -= static_cast<uint32_t>(take);
        i += take;
        if (left_ == 0) SegmentEnd();
        break;
      }
      case State::kEntropy:
        i = AfterNextFF(bytes, i);
        if (i <= bytes.size()) state_ = State::kEntropyFF;
        break;
      case State::kEntropyFF:
        ++i;
        // A stuffed zero, a restart or fill bytes stay in the coded data; any other code ends it.
        if (b == 0x00 || IsRestart(b)) {
          state_ = State::kEntropy;
        } else if (b != 0xFF) {
          Marker(b);
        }
        break;
      case State::kEnded:
        break;
    }
  }
  return state_ != State::kEnded;
}

}  // namespace zc::uploader::thumbnailer
