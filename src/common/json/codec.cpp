/*
 * Writes values as compact JSON text and parses text into Boost.JSON trees while bounding the
 * memory they take. Both bounded parsers hand a CountingResource to Boost as the heap; past the
 * limit it throws OverBudget, which they turn into an error. ParseCounted charges the ReadBudget
 * of the read under way, while ParseBounded uses a bound that ends with the parse. The current
 * budget and the current source scope are thread-local stacks linked through prev_, so they must
 * be destroyed on their own thread in reverse order. ReadRawMessage uses the scope to give numbers
 * back as the document spelled them.
 */
#include "common/json/codec.h"

#include <atomic>
#include <cctype>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "common/boostlib/json_parse.h"
#include "common/crypto/encryption.h"
#include "common/log.h"

namespace zc::json {

void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  // The longest value, -9223372036854775808, takes 20 characters, so 24 bytes suffice and ec needs
  // no check. to_chars writes no terminating zero; p marks the end.
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, p);
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, p);
}

void Writer::Double(double v) {
  // Runs before the finite check, so that null also gets its comma and uses up after_key_.
  Sep();
  if (!std::isfinite(v)) {
    // JSON has no form for these; Go refuses them. Write null rather than invalid JSON.
    out_ += "null";
    return;
  }
  // Go: shortest form, fixed notation for 1e-6 <= |v| < 1e21, else exponent without a leading
  // zero ("1e-7", "1e+21").
  char buf[64];
  double a = std::fabs(v);
  // Zero is below 1e-6 too, but belongs in the fixed form: "0", not "0e0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string s(buf, p);
    auto e = s.find('e');
    // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07". e + 2 is the first
    // digit after the sign; dropping its zero gives "1e-7", while "1e+21" has a 2 there and stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out_ += s;
  } else {
    // The range test above keeps this form short: at most 21 digits before the point, or five
    // zeros and 17 digits after it, well within 64 bytes.
    auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out_.append(buf, p);
  }
}

void Writer::String(std::string_view v) {
  Sep();
  log::AppendJSONString(out_, v, true);
}

void Writer::Key(std::string_view k) {
  Sep();
  log::AppendJSONString(out_, k, true);
  out_ += ':';
  // Makes the next Sep return without a comma. In {"a":1,"b":2} the comma comes from Key("b"), and
  // the 2 follows its colon directly.
  after_key_ = true;
}

// Doesn't call Sep itself, because the methods it calls do. A second call after a key would find
// after_key_ cleared and write {"a":,1}.
void Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_: Double(v.get_double()); break;
    case boost::json::kind::string: String(std::string_view(v.get_string())); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(kv.key());
        Value(kv.value());
      }
      EndObject();
      break;
  }
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// For example, a string at path user.id where an integer is wanted gives "json: cannot read string
// into field user.id of type integer".
Error ReadError(std::string_view path, std::string_view want, const boost::json::value& got) {
  return NewError(fmt::format("json: cannot read {} into field {} of type {}", KindName(got),
                              path.empty() ? "(root)" : path, want));
}

Result<boost::json::value> ParseText(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::json::value v = ParseBounded(text, ec, opts);
  if (ec) return Fail(NewError("json: " + ec.message()));
  return v;
}

std::string Base64Encode(std::string_view bytes) {
  return encryption::Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> Base64Decode(std::string_view text) {
  auto bytes = encryption::Base64Decode(text);
  if (!bytes) return Fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace zc::json

namespace zc::json {
namespace detail {

namespace {
// Innermost scope of this thread; the outer ones hang off its prev_.
thread_local SourceScope* current_scope = nullptr;
}  // namespace

// The text of each number of the tree with a fraction or an exponent (the numbers that the tree
// holds as doubles), found by walking the document's text beside its tree. The text is valid
// JSON (it was parsed into the tree), so the walk needs no checks of its own.
struct SourceScope::Numbers {
  std::string_view src;
  size_t pos = 0;
  // Keyed by the node's address, so the tree must stay in place and unchanged once walked. The
  // texts are views into src, which must outlive them.
  std::unordered_map<const boost::json::value*, std::string_view> texts;

  void Space() {
    while (pos < src.size() && (src[pos] == ' ' || src[pos] == '\t' || src[pos] == '\n' || src[pos] == '\r')) ++pos;
  }
  // Skips a string; returns its text with the quotes.
  std::string_view String() {
    // Expects pos on the opening quote. A backslash steps over two characters, so an escaped quote
    // doesn't end the string: "a\"b" is returned as all six characters.
    const size_t start = pos++;
    while (pos < src.size() && src[pos] != '"') pos += src[pos] == '\\' ? 2 : 1;
    ++pos;
    return src.substr(start, pos - start);
  }
  // Walks one value; v is its node in the tree, or null where the tree holds nothing for it (an
  // earlier member of a repeated key).
  void Walk(const boost::json::value* v) {
    Space();
    if (pos >= src.size()) return;
    const char c = src[pos];
    if (c == '{') {
      ++pos;
      // With no matching node the members are still walked, since pos has to get past them, but
      // nothing is recorded.
      const boost::json::object* obj = v != nullptr && v->is_object() ? &v->get_object() : nullptr;
      for (;;) {
        Space();
        if (pos >= src.size() || src[pos] == '}') break;
        std::string_view key = String();
        std::string decoded;
        if (key.find('\\') != std::string_view::npos) {
          boost::system::error_code ec;
          auto k = boostjson::Parse(key, ec);
          if (!ec && k.is_string()) decoded = std::string(k.get_string());
        } else {
          decoded = std::string(key.substr(1, key.size() - 2));
        }
        Space();
        ++pos;  // ':'
        const boost::json::value* child = nullptr;
        if (obj != nullptr) {
          // A repeated key finds the same node each time, and a later text overwrites the earlier
          // one. For {"a":1.5,"a":2.50} the node ends up with "2.50", the member that the tree
          // keeps.
          if (auto it = obj->find(decoded); it != obj->end()) child = &it->value();
        }
        Walk(child);
        Space();
        if (pos < src.size() && src[pos] == ',') ++pos;
      }
      ++pos;
    } else if (c == '[') {
      ++pos;
      const boost::json::array* arr = v != nullptr && v->is_array() ? &v->get_array() : nullptr;
      size_t i = 0;
      for (;;) {
        Space();
        if (pos >= src.size() || src[pos] == ']') break;
        // The index check matters when an earlier member of a repeated key held a longer array
        // than the one in the tree.
        Walk(arr != nullptr && i < arr->size() ? &(*arr)[i] : nullptr);
        ++i;
        Space();
        if (pos < src.size() && src[pos] == ',') ++pos;
      }
      ++pos;
    } else if (c == '"') {
      String();
    } else if (c == 't' || c == 'n') {
      pos += 4;
    } else if (c == 'f') {
      pos += 5;
    } else {
      const size_t start = pos;
      while (pos < src.size() && (std::isdigit(static_cast<unsigned char>(src[pos])) || src[pos] == '-' ||
                                  src[pos] == '+' || src[pos] == '.' || src[pos] == 'e' || src[pos] == 'E')) {
        ++pos;
      }
      // Integers that fit 64 bits are exact in the tree and need no text. One too large for that,
      // such as 18446744073709551616, is held as a double and so keeps its digits here.
      if (v != nullptr && v->is_double()) texts[v] = src.substr(start, pos - start);
    }
  }
};

SourceScope::SourceScope(std::string_view text, const boost::json::value& root)
    : text_(text), root_(root), prev_(current_scope) {
  // prev_ took the old value in the initializer list; the destructor puts it back.
  current_scope = this;
}

SourceScope::~SourceScope() { current_scope = prev_; }

SourceScope* SourceScope::Current() { return current_scope; }

namespace {

thread_local ReadBudget* current_budget = nullptr;

// The default heap, with what is held counted by a Counter (Take(n): whether n bytes more may be
// held, counted if so; Give(n)).
template <class Counter>
class CountingResource final : public boost::json::memory_resource {
 public:
  // Builds the counter in place, as TreeCounter holds an atomic and can't be copied or moved.
  template <class... Args>
  explicit CountingResource(Args&&... args) : counter_(std::forward<Args>(args)...) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    // Counts before allocating, so a refused request never reaches the heap. A memory resource has
    // no error return, hence the exception.
    if (!counter_.Take(n)) throw OverBudget();
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(n);
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    counter_.Give(n);
    // Must repeat the alignment test of do_allocate: memory from the aligned operator new has to
    // go back through the aligned delete.
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator delete(p);
    ::operator delete(p, std::align_val_t(align));
  }
  // Equal only to itself, because bytes counted by one resource must be given back to the same
  // one.
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  Counter counter_;
};

// A read's budget, counted on the read's thread.
struct ReadCounter {
  explicit ReadCounter(ReadBudget& b) : budget(b) {}
  bool Take(size_t n) { return budget.Take(n); }
  void Give(size_t n) { budget.Give(n); }
  ReadBudget& budget;
};

// A tree's bound of its own while it is read; the reader lifts it once the read is done. The
// tree's copies share the count, and may be dropped on other threads: it is atomic.
struct TreeCounter {
  explicit TreeCounter(std::shared_ptr<std::atomic<size_t>> l) : limit(std::move(l)) {}
  bool Take(size_t n) {
    const size_t most = limit->load(std::memory_order_relaxed);
    size_t now = used.load(std::memory_order_relaxed);
    do {
      // Compares with the room left, since now + n could overflow. With most 100 and now 90, 20
      // more exceeds the 10 left and is refused. The min keeps the subtraction from wrapping.
      if (n > most - std::min(now, most)) return false;
    } while (!used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used.fetch_sub(n, std::memory_order_relaxed); }
  std::shared_ptr<std::atomic<size_t>> limit;
  std::atomic<size_t> used{0};
};

}  // namespace

boost::json::storage_ptr CountedStorage(ReadBudget& budget) {
  return boost::json::make_shared_resource<CountingResource<ReadCounter>>(budget);
}

namespace {

class ReadTooLargeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zc.json.read"; }
  std::string message(int) const override { return "the document takes more than its length allows once read"; }
};

}  // namespace

// The floor is 256 MiB, so it decides for texts up to 64 MiB; a 100 MiB text may take 400 MiB.
ReadBudget::ReadBudget(size_t text_bytes)
    : limit_(std::max(kMinReadBytes, text_bytes * kReadBytesPerTextByte)),
      prev_(current_budget) {
  current_budget = this;
}

ReadBudget::~ReadBudget() { current_budget = prev_; }

ReadBudget* ReadBudget::Current() { return current_budget; }

Error ReadBudget::Exceeded() const {
  return NewError(fmt::format("json: the document takes more than {} bytes once read", limit_));
}

Result<boost::json::value> ParseCounted(std::string_view text, ReadBudget& budget) {
  // The resource is shared by the tree, which may outlive this call; the budget outlives both
  // (the read that owns it drops the tree first).
  boost::json::storage_ptr sp = CountedStorage(budget);
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Also bounds the stack of Walk, HoldsDouble and WriteExact, which recurse once per nesting
  // level of the tree.
  opts.max_depth = kMaxDepth;
  try {
    boost::json::value v = boostjson::Parse(text, ec, opts, sp, sp);
    if (ec) return Fail(NewError("json: " + ec.message()));
    return v;
  } catch (const OverBudget&) {
    // Unwinding has given back the bytes of the unfinished tree by now, but the budget's over_
    // stays set.
    return Fail(budget.Exceeded());
  }
}

// The first call walks the whole document, and later ones are lookups. Nodes are matched by
// address, so a copy of a value gets an empty text even when it is equal.
std::string_view SourceScope::NumberText(const boost::json::value& v) {
  if (!numbers_) {
    numbers_ = std::make_unique<Numbers>();
    numbers_->src = text_;
    numbers_->Walk(&root_);
  }
  auto it = numbers_->texts.find(&v);
  return it == numbers_->texts.end() ? std::string_view() : it->second;
}

}  // namespace detail

boost::system::error_code ReadTooLarge() {
  // Static because an error_code keeps a pointer to its category.
  static const detail::ReadTooLargeCategory category;
  // The code is 1 because 0 would test as success.
  return {1, category};
}

boost::json::value ParseBounded(std::string_view text, boost::system::error_code& ec,
                                const boost::json::parse_options& opts) {
  auto limit = std::make_shared<std::atomic<size_t>>(std::max(kMinReadBytes, text.size() * kReadBytesPerTextByte));
  auto resource = boost::json::make_shared_resource<detail::CountingResource<detail::TreeCounter>>(limit);
  try {
    boost::json::value v = boostjson::Parse(text, ec, opts, resource, resource);
    // The resource lives on inside the tree and shares this limit. Left in place, it would make
    // later growth of the tree throw OverBudget.
    limit->store(std::numeric_limits<size_t>::max(), std::memory_order_relaxed);
    return v;
  } catch (const detail::OverBudget&) {
    ec = ReadTooLarge();
    return nullptr;
  }
}

namespace {

// Stops at the first double. Without one, ReadRawMessage can serialize directly and spare the walk
// over the document.
bool HoldsDouble(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: return true;
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (HoldsDouble(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (HoldsDouble(kv.value())) return true;
      }
      return false;
    default: return false;
  }
}

// Boost's compact text of the value, each number with a fraction or an exponent as the document
// wrote it.
void WriteExact(std::string& out, const boost::json::value& v, detail::SourceScope* scope) {
  switch (v.kind()) {
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        WriteExact(out, e, scope);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        out += boost::json::serialize(kv.key());
        out += ':';
        WriteExact(out, kv.value(), scope);
      }
      out += '}';
      return;
    }
    case boost::json::kind::double_: {
      std::string_view text = scope != nullptr ? scope->NumberText(v) : std::string_view();
      if (!text.empty()) {
        out += text;
      } else {
        // A fresh Writer has no open array or object, so its Sep adds nothing; the loops above
        // already wrote the comma. On this path 12.50 comes out as 12.5.
        Writer w(out);
        w.Double(v.get_double());
      }
      return;
    }
    default: out += boost::json::serialize(v);
  }
}

}  // namespace

Error ReadRawMessage(const Reader& r, RawMessage& out) {
  if (!HoldsDouble(r.value)) {
    out.text = boost::json::serialize(r.value);
    return Error();
  }
  std::string text;
  // Current() is null when no document is being read through UnmarshalInto; doubles then take
  // their shortest form.
  WriteExact(text, r.value, detail::SourceScope::Current());
  out.text = std::move(text);
  return Error();
}

}  // namespace zc::json
