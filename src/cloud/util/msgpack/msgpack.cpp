/*
 * Encodes values into a growing MessagePack string and decodes them back through msgpuck, whose
 * decoders do no bounds checks of their own. Open therefore checks the entire input once before it
 * hands out a Reader, and the typed getters then test just the kind of the next value. A getter
 * reads at p_ and moves it past what it took, so calls must follow the order in which the values
 * were written. Timestamps are packed and unpacked by hand.
 */
#include "cloud/util/msgpack/msgpack.h"

#include <msgpuck.h>

#include "common/msgpuck/check.h"

#include <cstring>

namespace zc::msgpack {
namespace {

// Grows buf first, since the encoder writes through a raw pointer, then cuts it to where the
// encoder stopped. A size below what enc writes would overrun the string, so callers take it from
// the matching mp_sizeof call.
template <class Enc, class Size, class... A>
void Put(std::string& buf, Size size, Enc enc, A... a) {
  size_t old = buf.size();
  buf.resize(old + size);
  char* end = enc(buf.data() + old, a...);
  buf.resize(end - buf.data());
}

// msgpuck copies with memcpy, which must not be given a null pointer even for no bytes (an empty
// vector's data()).
const char* Bytes(std::string_view v) { return v.data() != nullptr ? v.data() : ""; }

}  // namespace

Error TypeError(std::string_view want) { return NewError(fmt::format("msgpack: decoding {}: unexpected type", want)); }

void Writer::Nil() { Put(buf_, mp_sizeof_nil(), mp_encode_nil); }
void Writer::Bool(bool v) { Put(buf_, mp_sizeof_bool(v), mp_encode_bool, v); }
// mp_encode_int takes negative numbers only, so zero and above go out in the unsigned form: 5
// becomes the byte 0x05, -1 the byte 0xff.
void Writer::Int(int64_t v) {
  if (v >= 0) {
    Uint(static_cast<uint64_t>(v));
  } else {
    Put(buf_, mp_sizeof_int(v), mp_encode_int, v);
  }
}
void Writer::Uint(uint64_t v) { Put(buf_, mp_sizeof_uint(v), mp_encode_uint, v); }
void Writer::Double(double v) { Put(buf_, mp_sizeof_double(v), mp_encode_double, v); }
void Writer::Str(std::string_view v) {
  Put(buf_, mp_sizeof_str(static_cast<uint32_t>(v.size())), mp_encode_str, Bytes(v), static_cast<uint32_t>(v.size()));
}
void Writer::Bin(std::string_view v) {
  Put(buf_, mp_sizeof_bin(static_cast<uint32_t>(v.size())), mp_encode_bin, Bytes(v), static_cast<uint32_t>(v.size()));
}
void Writer::ArrayHeader(uint32_t n) { Put(buf_, mp_sizeof_array(n), mp_encode_array, n); }
void Writer::MapHeader(uint32_t n) { Put(buf_, mp_sizeof_map(n), mp_encode_map, n); }

void Writer::Timestamp(Time t) {
  const int64_t sec = t.Unix();
  const int64_t nsec = t.Nanosecond();
  // Most significant byte first, as MessagePack orders numbers: be(258, 4) appends 0, 0, 1, 2.
  auto be = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // timestamp 96: ext 8, length 12, type -1, nanoseconds (32 bit), seconds (64 bit)
  buf_.push_back(static_cast<char>(0xc7));
  buf_.push_back(12);
  buf_.push_back(static_cast<char>(-1));
  be(static_cast<uint64_t>(nsec), 4);
  be(static_cast<uint64_t>(sec), 8);
}

Result<Reader> Reader::Open(std::string_view data) {
  const char* p = data.data();
  const char* end = p + data.size();
  // CheckValue moves p past one value, and p != end then rejects trailing bytes: of two nils, c0
  // c0, the second is left over and the input fails.
  if (data.empty() || !msgpuck::CheckValue(&p, end) || p != end) {
    return Fail(NewError("msgpack: invalid or truncated data"));
  }
  // p has moved by now, so reading starts again from data. The Reader keeps bare pointers: the
  // input must outlive it and the views that Bytes returns.
  return Reader(data.data(), end);
}

Reader::Kind Reader::Peek() const {
  // The end counts as Nil, which makes the getters that call Peek fail there without reading a
  // byte.
  if (p_ >= end_) return Kind::Nil;
  switch (mp_typeof(*p_)) {
    case MP_NIL: return Kind::Nil;
    case MP_UINT: return Kind::Uint;
    case MP_INT: return Kind::Int;
    case MP_STR: return Kind::Str;
    case MP_BIN: return Kind::Bin;
    case MP_ARRAY: return Kind::Array;
    case MP_MAP: return Kind::Map;
    case MP_BOOL: return Kind::Bool;
    case MP_FLOAT: return Kind::Float;
    case MP_DOUBLE: return Kind::Double;
    default: return Kind::Ext;
  }
}

bool Reader::TryNil() {
  if (p_ < end_ && mp_typeof(*p_) == MP_NIL) {
    mp_decode_nil(&p_);
    return true;
  }
  return false;
}

Result<bool> Reader::Bool() {
  if (Peek() != Kind::Bool) return Fail(TypeError("bool"));
  return mp_decode_bool(&p_);
}

Result<int64_t> Reader::Int() {
  switch (Peek()) {
    case Kind::Uint: return static_cast<int64_t>(mp_decode_uint(&p_));
    case Kind::Int: return mp_decode_int(&p_);
    default: return Fail(TypeError("int"));
  }
}

Result<uint64_t> Reader::Uint() {
  switch (Peek()) {
    case Kind::Uint: return mp_decode_uint(&p_);
    case Kind::Int: return static_cast<uint64_t>(mp_decode_int(&p_));
    default: return Fail(TypeError("uint"));
  }
}

Result<double> Reader::Double() {
  switch (Peek()) {
    case Kind::Double: return mp_decode_double(&p_);
    case Kind::Float: return static_cast<double>(mp_decode_float(&p_));
    case Kind::Uint: return static_cast<double>(mp_decode_uint(&p_));
    case Kind::Int: return static_cast<double>(mp_decode_int(&p_));
    default: return Fail(TypeError("float"));
  }
}

Result<std::string_view> Reader::Bytes() {
  auto k = Peek();
  if (k != Kind::Str && k != Kind::Bin) return Fail(TypeError("string"));
  uint32_t len = 0;
  const char* s = mp_decode_strbin(&p_, &len);
  return std::string_view(s, len);
}

Result<uint32_t> Reader::ArrayHeader() {
  if (Peek() != Kind::Array) return Fail(TypeError("array"));
  return mp_decode_array(&p_);
}

Result<uint32_t> Reader::MapHeader() {
  if (Peek() != Kind::Map) return Fail(TypeError("map"));
  return mp_decode_map(&p_);
}

Result<Time> Reader::Timestamp() {
  auto u = [](const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
  };
  auto c = static_cast<uint8_t>(*p_);
  int64_t sec = 0, nsec = 0;
  if (c == 0xd6 && static_cast<int8_t>(p_[1]) == -1) {  // timestamp 32
    sec = static_cast<int64_t>(u(p_ + 2, 4));
    p_ += 6;
  } else if (c == 0xd7 && static_cast<int8_t>(p_[1]) == -1) {  // timestamp 64
    uint64_t v = u(p_ + 2, 8);
    // The upper 30 bits hold nanoseconds, the lower 34 seconds: v = (5 << 34) | 7 gives nsec 5 and
    // sec 7.
    nsec = static_cast<int64_t>(v >> 34);
    sec = static_cast<int64_t>(v & 0x3ffffffffULL);
    p_ += 10;
  } else if (c == 0xc7 && static_cast<uint8_t>(p_[1]) == 12 && static_cast<int8_t>(p_[2]) == -1) {  // timestamp 96
    nsec = static_cast<int64_t>(u(p_ + 3, 4));
    sec = static_cast<int64_t>(u(p_ + 7, 8));
    p_ += 15;
  } else {
    return Fail(TypeError("time"));
  }
  // Thirty bits reach 1073741823, so even a well-formed timestamp can carry too many nanoseconds.
  // p_ is already past the value when this fails, whereas the type error above leaves it in place.
  if (nsec >= Time::kNanosPerSecond) return Fail(NewError("msgpack: timestamp nanoseconds out of range"));
  auto t = Time::FromUnix(sec, nsec);
  if (!t) return Fail(Errorf("msgpack: timestamp {} s: {}", sec, t.error()));
  return *t;
}

void Reader::Skip() {
  // mp_next passes a whole value with all it nests, so one call drops an unknown key's map or
  // array.
  if (p_ < end_) mp_next(&p_);
}

}  // namespace zc::msgpack
