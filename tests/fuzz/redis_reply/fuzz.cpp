// The reader of a Redis server's replies: the input's first byte gives the size of the chunks in
// which the rest arrives (as reads of a socket hand it over), the rest is what the server sends.
// Chunks of any size give the replies that the whole input gives at once, and the same failure;
// the replies hold no more than the input carried; each reply written again in the protocol reads
// back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/redis/reply_reader.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;
using zc::redis::Reply;
using zc::redis::ReplyReader;
using zc::redis::ServerError;

// One reply as read: a reply, or the text of an error reply.
struct Read {
  bool error = false;
  std::string text;
  Reply reply;
};

struct Outcome {
  std::vector<Read> replies;
  bool failed = false;
};

bool Same(const Reply& a, const Reply& b) {
  if (a.type != b.type || a.str != b.str || a.integer != b.integer || a.elements.size() != b.elements.size()) {
    return false;
  }
  for (size_t i = 0; i < a.elements.size(); ++i) {
    if (!Same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

bool Same(const Read& a, const Read& b) {
  return a.error == b.error && a.text == b.text && (a.error || Same(a.reply, b.reply));
}

// Takes every whole reply the reader holds; false once it failed.
bool Drain(ReplyReader& r, Outcome& out) {
  while (true) {
    auto next = r.Next();
    if (!next) {
      // Once failed, it stays failed.
      Check(!r.Next(), "a reader that failed read on");
      out.failed = true;
      return false;
    }
    if (!*next) return true;
    Read one;
    if (!**next) {
      one.error = true;
      one.text = (**next).error().Message();
      Check(zc::As<ServerError>((**next).error()) != nullptr, "an error reply is not the server's error");
    } else {
      one.reply = std::move(***next);
    }
    out.replies.push_back(std::move(one));
  }
}

Outcome ReadAll(std::string_view in, size_t chunk) {
  ReplyReader r;
  Outcome out;
  for (size_t at = 0; at < in.size(); at += chunk) {
    std::string_view p = in.substr(at, chunk);
    r.Feed(p.data(), p.size());
    if (!Drain(r, out)) break;
  }
  return out;
}

size_t Bytes(const Reply& r) {
  size_t n = r.str.size() + 1;
  for (const auto& e : r.elements) n += Bytes(e);
  return n;
}

void Write(const Reply& r, std::string& out) {
  switch (r.type) {
    case Reply::Type::Nil:
      out += "$-1\r\n";
      break;
    case Reply::Type::Status:
      out += "+" + r.str + "\r\n";
      break;
    case Reply::Type::Integer:
      out += ":" + std::to_string(r.integer) + "\r\n";
      break;
    case Reply::Type::String:
      out += "$" + std::to_string(r.str.size()) + "\r\n" + r.str + "\r\n";
      break;
    case Reply::Type::Array:
      out += "*" + std::to_string(r.elements.size()) + "\r\n";
      for (const auto& e : r.elements) Write(e, out);
      break;
  }
}

// A status or error text holds no line end of its own: it ends at the first.
bool Writable(const Reply& r) {
  if (r.type == Reply::Type::Status && r.str.find("\r\n") != std::string::npos) return false;
  for (const auto& e : r.elements) {
    if (!Writable(e)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome whole = ReadAll(in, in.empty() ? 1 : in.size());
  Outcome chunks = ReadAll(in, chunk);
  Check(whole.failed == chunks.failed, "chunks and the whole input disagree on a failure");
  Check(whole.replies.size() == chunks.replies.size(), "chunks and the whole input give other replies");
  size_t bytes = 0;
  for (size_t i = 0; i < whole.replies.size(); ++i) {
    Check(Same(whole.replies[i], chunks.replies[i]), "chunks and the whole input give another reply");
    const Read& one = whole.replies[i];
    bytes += one.error ? one.text.size() + 1 : Bytes(one.reply);
  }
  // Every reply and element took at least three bytes of the input ("+\r\n").
  Check(bytes <= in.size(), "the replies hold more than the input carried");

  for (const Read& one : whole.replies) {
    if (one.error || !Writable(one.reply)) continue;
    std::string again;
    Write(one.reply, again);
    Outcome back = ReadAll(again, again.size());
    Check(!back.failed && back.replies.size() == 1 && !back.replies[0].error && Same(back.replies[0].reply, one.reply),
          "a reply written again does not read back as itself");
  }
  return 0;
}
