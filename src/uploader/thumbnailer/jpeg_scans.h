#pragma once

#include <cstdint>
#include <string_view>

namespace zc::uploader::thumbnailer {

// Walks a JPEG's markers as its bytes come, to tell what decoding it will cost before a decoder
// does the work. A baseline image is read once; a progressive one is read once per scan, each
// scan over all the blocks of its components, and a file of a few hundred kilobytes can hold a
// thousand legal scans of a 100-megapixel frame (EOB runs make each scan nearly free to store).
// The walk counts the component scans: the components of each start of scan, summed.
//
// It ends (Feed returns false) at the end of the image, at the frame header of an image that is
// not progressive (nothing further to tell), or at bytes that are no JPEG structure; the decoder
// then says what is wrong with them.
class JpegScanWalk {
 public:
  // Takes the next bytes; false once the walk has ended and needs no more.
  bool Feed(std::string_view bytes);

  bool Ended() const { return state_ == State::kEnded; }
  // Whether a frame header was read, and whether it is one of progressive coding.
  bool HasFrame() const { return width_ > 0; }
  bool Progressive() const { return progressive_; }
  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  // Components summed over the starts of scan read so far.
  int64_t ComponentScans() const { return component_scans_; }
  // ComponentScans() times the frame's pixels, saturated at INT64_MAX: the work of decoding,
  // in pixels decoded once each.
  int64_t Work() const;

 private:
  enum class State {
    kStart,        // expecting FF D8
    kStartCode,    // FF seen, expecting D8
    kMarker,       // expecting FF before a marker's code
    kCode,         // expecting a marker's code (fill bytes FF skipped)
    kLengthHigh,   // a segment's length, first byte
    kLengthLow,    // its second byte
    kSegment,      // inside a segment's payload
    kEntropy,      // inside a scan's coded data
    kEntropyFF,    // FF seen inside coded data
    kEnded,
  };

  void Marker(uint8_t code);
  void SegmentEnd();

  State state_ = State::kStart;
  uint8_t code_ = 0;        // the segment's marker code
  uint32_t left_ = 0;       // payload bytes of the segment not yet read
  uint8_t head_[6] = {};    // the first payload bytes of a frame header or start of scan
  uint32_t head_len_ = 0;
  bool progressive_ = false;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t component_scans_ = 0;
};

}  // namespace zc::uploader::thumbnailer
