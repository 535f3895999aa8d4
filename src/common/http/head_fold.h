// The HTTP server's check of a request head for folded lines, apart from the frame so that a fuzz
// target can drive it alone.
#pragma once
#include <cstddef>
#include <string_view>

namespace zc::http::frame {

// Looks for a header line continued on the next (obs-fold), which the server refuses rather than
// join, in a head that arrives in pieces at the front of the connection's buffer. Each byte is
// judged once, and nothing after the head's end: a line feed followed by a blank or a tab folds a
// line, one followed by a carriage return or a line feed ends the head. The parser takes the
// head's lines from the buffer's front as they complete, before the head's end has come: Consumed
// says how much it took, so the next look starts where the last one stopped, whatever the reads'
// boundaries; a position kept from before the parser took its part pointed past the head's end,
// into the body, whose bytes were then judged as header text.
class HeadFoldScan {
 public:
  // Judges the bytes of data (the buffer as it is now) from where the last look stopped; true for
  // a folded line.
  bool Folded(std::string_view data) {
    if (ended_) return false;
    for (size_t i = at_; i < data.size(); ++i) {
      const char c = data[i];
      if (after_lf_) {
        if (c == ' ' || c == '\t') return true;
        if (c == '\r' || c == '\n') {
          ended_ = true;
          return false;
        }
      }
      after_lf_ = c == '\n';
    }
    at_ = data.size();
    return false;
  }
  // The parser took n bytes from the buffer's front; they were all judged already.
  void Consumed(size_t n) { at_ = n < at_ ? at_ - n : 0; }
  bool HeadEnded() const { return ended_; }

 private:
  size_t at_ = 0;         // bytes at the buffer's front judged already
  bool after_lf_ = false;  // the last byte judged was a line feed
  bool ended_ = false;     // the head's end was seen
};

}  // namespace zc::http::frame
