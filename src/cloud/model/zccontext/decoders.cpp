/*
 * Converts a request body from its own format into a boost::json value and prints that as JSON
 * text. Each entry point runs its builder through Decode, which hands it a fresh Limits; builders
 * charge what they create and hold a Level while inside an object or list. A broken limit throws
 * Refused from any depth, and Decode turns it into the returned error, so no partial result gets
 * out. XML and TOML are first parsed into the library's own tree, which Limits does not measure,
 * while YAML and MessagePack are built straight into the JSON value.
 */
#include "cloud/model/zccontext/decoders.h"

#include <cmath>
#include <map>
#include <sstream>
#include <vector>

#include <boost/json.hpp>
#include <msgpuck.h>
#include <pugixml.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "common/json/record.h"
#include "common/msgpuck/check.h"

namespace zc::model::decoders {

// The object is allocated once and not deleted, so the reference stays good until the process
// ends, even in destructors of other statics.
const Error& ErrTooDeep() {
  static const Error& err = *new Error(NewError("body nested too deeply"));
  return err;
}

const Error& ErrTooLarge() {
  static const Error& err = *new Error(NewError("body too large once decoded"));
  return err;
}

namespace {

// Thrown inside a decoder when the input breaks a limit or does not decode; each entry point
// turns it back into its error.
struct Refused {
  Error err;
};

// The share of the limits a decoder has used: how deep it is and how much it has built.
class Limits {
 public:
  // One level further down; the guard steps back up.
  class Level {
   public:
    explicit Level(Limits& l) : l_(l) {
      // When this throws, the destructor does not run and the count stays raised; that ends the
      // decode, and its Limits goes with it.
      if (++l_.depth_ > json::kMaxDepth) throw Refused{ErrTooDeep()};
    }
    ~Level() { --l_.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Limits& l_;
  };

  // A value with `bytes` of text (a member's key counts as text of its value).
  void Value(size_t bytes = 0) { Spend(sizeof(boost::json::value) + bytes); }
  // The total only grows: moving or replacing a value gives nothing back. Exactly kMaxDecodedBytes
  // (67108864) still passes, one byte more is refused.
  void Spend(size_t bytes) {
    used_ += bytes;
    if (used_ > kMaxDecodedBytes) throw Refused{ErrTooLarge()};
  }
  int Depth() const { return depth_; }

 private:
  int depth_ = 0;
  size_t used_ = 0;
};

// Runs one builder under its own Limits. Only Refused is caught here, so a builder that uses a
// throwing library has to translate that library's exceptions itself.
template <class F>
Result<std::string> Decode(F&& build) {
  try {
    Limits limits;
    return boost::json::serialize(build(limits));
  } catch (const Refused& r) {
    return Fail(r.err);
  }
}

// Gathers repeated names into a list: a=1, a=2, a=3 gives "1", then ["1","2"], then ["1","2","3"].
// Its callers pass strings and objects, so an array found under a name is one made here. The key
// is charged on every call, repeated or not; the caller charges the value.
void AddMember(boost::json::object& obj, std::string_view key, boost::json::value v, Limits& limits) {
  limits.Spend(key.size());
  auto it = obj.find(key);
  if (it == obj.end()) {
    obj.emplace(key, std::move(v));
    return;
  }
  if (!it->value().is_array()) {
    // The list that now wraps the first value is one more value to pay for.
    limits.Value();
    boost::json::array arr;
    arr.push_back(std::move(it->value()));
    it->value() = std::move(arr);
  }
  it->value().get_array().push_back(std::move(v));
}

// ---- XML ----------------------------------------------------------------------------------------

boost::json::value XMLNode(const pugi::xml_node& node, Limits& limits) {
  // An element with neither attributes nor child elements becomes a plain string, so <a>x</a>
  // gives "x" and an empty element gives an empty string. Otherwise it becomes an object of its
  // attributes and child elements, and text standing between them is not kept.
  bool hasElements = false;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element) {
      hasElements = true;
      break;
    }
  }
  if (!hasElements && node.first_attribute().empty()) {
    std::string_view text = node.text().get();
    limits.Value(text.size());
    return boost::json::string(text);
  }
  // Taken before the recursion below, so the call stack is bounded by the same depth limit as the
  // result.
  Limits::Level level(limits);
  limits.Value();
  boost::json::object obj;
  // Attributes go in before child elements, so when both use a name the attribute leads the list:
  // <a id="1"><id>2</id></a> gives {"id":["1","2"]}.
  for (auto attr : node.attributes()) {
    std::string_view value = attr.value();
    limits.Value(value.size());
    AddMember(obj, attr.name(), boost::json::string(value), limits);
  }
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element) AddMember(obj, child.name(), XMLNode(child, limits), limits);
  }
  return obj;
}

// ---- YAML ---------------------------------------------------------------------------------------

// Builds the value of the first document from the parser's events, so that nesting is checked
// while the parser descends and every alias is counted as it is met.
class YAMLBuilder final : public YAML::EventHandler {
 public:
  // The Limits must outlive the builder: frames still open when a refusal unwinds step its depth
  // back as they are destroyed.
  explicit YAMLBuilder(Limits& limits) : limits_(limits) {}

  // A body without any document gives null, the same as a document that holds null.
  boost::json::value Take() { return root_ ? std::move(*root_) : boost::json::value(nullptr); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    limits_.Value();
    Add(nullptr, anchor, {1, 0, sizeof(boost::json::value)});
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An open node is not in anchored_ yet, since its value is incomplete; looking through the
    // open frames first gives this case its own message.
    for (const auto& f : open_) {
      if (f.anchor == anchor) throw Refused{NewError("yaml: an alias refers to a node that contains it")};
    }
    auto it = anchored_.find(anchor);
    if (it == anchored_.end()) throw Refused{NewError("yaml: the referenced anchor is not defined")};
    const Shape& shape = it->second.shape;
    // Counts what aliases expand to, not how many there are. With an anchored list of 99 scalars
    // (100 nodes), 100 aliases reach 10000 and pass, and the next one is refused. All three limits
    // are checked before the value is copied.
    aliasNodes_ += shape.nodes;
    if (aliasNodes_ > kMaxYAMLAliasNodes) throw Refused{NewError("yaml: aliases stand for too many values")};
    // The copy brings its nesting along without opening Levels, so the sum is checked here: inside
    // 3 open containers, an alias to [[1]] (depth 2) reaches 5.
    if (limits_.Depth() + shape.depth > json::kMaxDepth) throw Refused{ErrTooDeep()};
    limits_.Spend(shape.bytes);
    // Anchor 0 means no anchor, so the copy is not registered again.
    Add(it->second.value, 0, shape);
  }
  // The tag is ignored and the text kept as it stands: 5 becomes "5".
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    limits_.Value(value.size());
    Add(boost::json::string(value), anchor, {1, 0, sizeof(boost::json::value) + value.size()});
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(boost::json::array(), anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(boost::json::object(), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // A subtree: its values, its nesting below its own value and the bytes it takes.
  struct Shape {
    size_t nodes = 0;
    // A scalar has 0, [1] has 1 and [[1]] has 2.
    int depth = 0;
    size_t bytes = 0;
  };
  struct Frame {
    boost::json::value value;
    YAML::anchor_t anchor = 0;
    Shape shape;
    std::optional<std::string> key;  // a map's key waiting for its value
    // Behind a pointer because a Level can be neither copied nor moved, while frames move when the
    // vector grows or Close takes one out.
    std::unique_ptr<Limits::Level> level;
  };
  struct Anchored {
    boost::json::value value;
    Shape shape;
  };

  void Open(boost::json::value v, YAML::anchor_t anchor) {
    auto level = std::make_unique<Limits::Level>(limits_);
    limits_.Value();
    open_.push_back(Frame{std::move(v), anchor, {1, 0, sizeof(boost::json::value)}, std::nullopt, std::move(level)});
  }
  // Takes the finished container off the stack, then adds it to its parent as if it were a single
  // value. This is also the moment its anchor becomes usable.
  void Close() {
    Frame f = std::move(open_.back());
    open_.pop_back();
    if (f.key) throw Refused{NewError("yaml: a map key has no value")};
    f.level.reset();
    Add(std::move(f.value), f.anchor, f.shape);
  }
  // Puts a finished value where the parser stands: as the root, as the next list element, or in a
  // map as key and value in turn. For {a: 1} the first call stores "a" in key and the second
  // assigns "1" to it.
  void Add(boost::json::value v, YAML::anchor_t anchor, Shape shape) {
    if (anchor != 0) {
      // The copy kept for later aliases takes memory of its own.
      limits_.Spend(shape.bytes);
      anchored_[anchor] = Anchored{v, shape};
    }
    if (open_.empty()) {
      // Only the first value becomes the root; a later one would be dropped.
      if (!root_) root_ = std::move(v);
      return;
    }
    Frame& top = open_.back();
    // The parent's shape includes its children with aliases expanded: if a has 3 nodes, [*a, *a]
    // has 7. An alias to that list is therefore counted at its full size.
    top.shape.nodes += shape.nodes;
    top.shape.depth = std::max(top.shape.depth, shape.depth + 1);
    top.shape.bytes += shape.bytes;
    if (top.value.is_array()) {
      top.value.get_array().push_back(std::move(v));
      return;
    }
    if (!top.key) {
      // An alias to a scalar works as a key too, and a null key turns into the text "null". Lists
      // and maps are refused, as a JSON member name must be text.
      if (v.is_string()) top.key = std::string(v.get_string());
      else if (v.is_null()) top.key = "null";
      else throw Refused{NewError("yaml: a map key is not a scalar")};
      return;
    }
    // A repeated key replaces the earlier value here, unlike in AddMember.
    top.value.get_object()[*top.key] = std::move(v);
    top.key.reset();
  }

  Limits& limits_;
  std::vector<Frame> open_;
  // Kept optional to tell "no value yet" from a document whose value is null.
  std::optional<boost::json::value> root_;
  std::map<YAML::anchor_t, Anchored> anchored_;
  size_t aliasNodes_ = 0;
};

// ---- TOML ---------------------------------------------------------------------------------------

boost::json::value TOMLNode(const toml::node& node, Limits& limits) {
  // Tables and arrays recurse under a Level; strings and the other scalars are leaves and open
  // none.
  if (const auto* t = node.as_table()) {
    Limits::Level level(limits);
    limits.Value();
    boost::json::object obj;
    for (const auto& [k, v] : *t) {
      limits.Spend(k.str().size());
      obj[k.str()] = TOMLNode(v, limits);
    }
    return obj;
  }
  if (const auto* a = node.as_array()) {
    Limits::Level level(limits);
    limits.Value();
    boost::json::array arr;
    for (const auto& v : *a) arr.push_back(TOMLNode(v, limits));
    return arr;
  }
  if (const auto* s = node.as_string()) {
    limits.Value(s->get().size());
    return boost::json::string(s->get());
  }
  limits.Value();
  if (const auto* i = node.as_integer()) return boost::json::value(i->get());
  if (const auto* b = node.as_boolean()) return boost::json::value(b->get());
  // JSON has no number for inf or nan, so those fall through to the text form below.
  if (const auto* f = node.as_floating_point(); f && std::isfinite(f->get())) return boost::json::value(f->get());
  // Dates, times and the non-finite numbers as their TOML texts.
  std::ostringstream out;
  node.visit([&](const auto& v) {
    // visit compiles this lambda for tables and arrays as well, and the test keeps the printing to
    // single values.
    if constexpr (toml::is_value<decltype(v)>) out << v;
  });
  return boost::json::string(out.str());
}

// ---- MessagePack --------------------------------------------------------------------------------

boost::json::value MsgPackValue(const char*& p, const char* end, Limits& limits) {
  // Reads one value at p and leaves p just behind it, which is how the loops below find the next
  // element. The bytes must have passed CheckValue first; this test is what answers an empty body.
  if (p >= end) throw Refused{NewError("msgpack: unexpected end of data")};
  switch (mp_typeof(*p)) {
    case MP_NIL:
      limits.Value();
      mp_decode_nil(&p);
      return nullptr;
    case MP_BOOL:
      limits.Value();
      return mp_decode_bool(&p);
    case MP_UINT:
      limits.Value();
      // Stays unsigned, so numbers above the int64 maximum keep their value.
      return mp_decode_uint(&p);
    case MP_INT:
      limits.Value();
      return mp_decode_int(&p);
    case MP_FLOAT:
      limits.Value();
      return static_cast<double>(mp_decode_float(&p));
    case MP_DOUBLE:
      limits.Value();
      return mp_decode_double(&p);
    case MP_STR: {
      uint32_t len = 0;
      const char* s = mp_decode_str(&p, &len);
      limits.Value(len);
      return boost::json::string(std::string_view(s, len));
    }
    case MP_BIN: {
      uint32_t len = 0;
      // Binary data goes into the string byte for byte, without an encoding such as base64.
      const char* s = mp_decode_bin(&p, &len);
      limits.Value(len);
      return boost::json::string(std::string_view(s, len));
    }
    case MP_ARRAY: {
      Limits::Level level(limits);
      limits.Value();
      uint32_t n = mp_decode_array(&p);
      boost::json::array arr;
      // Room is not reserved from n; the list grows as its elements are read and charged.
      for (uint32_t i = 0; i < n; ++i) arr.push_back(MsgPackValue(p, end, limits));
      return arr;
    }
    case MP_MAP: {
      Limits::Level level(limits);
      limits.Value();
      uint32_t n = mp_decode_map(&p);
      boost::json::object obj;
      for (uint32_t i = 0; i < n; ++i) {
        if (mp_typeof(*p) != MP_STR) throw Refused{NewError("msgpack: map key is not a string")};
        uint32_t len = 0;
        const char* k = mp_decode_str(&p, &len);
        limits.Spend(len);
        // The right side is evaluated first and moves p on, but k points into the body and stays
        // valid. A repeated key keeps its last value.
        obj[std::string_view(k, len)] = MsgPackValue(p, end, limits);
      }
      return obj;
    }
    default:
      throw Refused{NewError("msgpack: unsupported value type")};
  }
}

bool Triple(std::string_view s, size_t i, char q) {
  return i + 2 < s.size() && s[i] == q && s[i + 1] == q && s[i + 2] == q;
}

// Skips a TOML string starting at s[i] (a quote); returns the index of its last character, or
// the end of the text when it is not closed.
size_t SkipTOMLString(std::string_view s, size_t i) {
  const char q = s[i];
  const bool basic = q == '"';
  if (Triple(s, i, q)) {
    for (size_t j = i + 3; j < s.size(); ++j) {
      // A backslash hides the next character in a "..." string, so \" does not close it; '...'
      // strings have no escapes.
      if (basic && s[j] == '\\') {
        ++j;
      } else if (Triple(s, j, q)) {
        // A closing run may hold up to two more quotes that belong to the string.
        while (j + 3 < s.size() && s[j + 3] == q) ++j;
        // In """a""""" the closing run starts at index 4; j moves on to 6 and index 8, the last
        // quote, is returned.
        return j + 2;
      }
    }
    return s.size();
  }
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (basic && s[j] == '\\') {
      ++j;
    } else if (s[j] == q || s[j] == '\n') {
      // A one-line string cannot go past its line, so a line break ends the skip too.
      return j;
    }
  }
  return s.size();
}

}  // namespace

// One pass that tracks the level without building anything. For "[a.b]" followed by "c.d = [1]",
// the header gives a 2 and b 3, the dot gives c 4, and the array opens at 5, which is the result.
int TOMLDepth(std::string_view s) {
  struct Open {
    char kind;  // '[' an array, '{' an inline table
    int level;  // the level of the container itself
  };
  std::vector<Open> open;
  int header = 1;     // level of the table the current header names
  int level = 1;      // level of what stands at the current position
  int deepest = 1;    // deepest table or array opened
  bool key = true;    // in a key, where dots open tables
  bool inHeader = false;
  bool fresh = true;  // at the start of a statement
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      // Dots, brackets and # inside quotes must not count. An unclosed string returns the size of
      // the text, which ends the loop.
      i = SkipTOMLString(s, i);
      fresh = false;
      continue;
    }
    if (c == '#') {
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      // A line break inside an array or inline table does not end the statement, so the level is
      // kept there.
      if (open.empty() && !inHeader) {
        key = true;
        fresh = true;
        level = header;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (fresh && c == '[') {
      inHeader = true;
      fresh = false;
      level = 2;
      deepest = std::max(deepest, level);
      if (i + 1 < s.size() && s[i + 1] == '[') ++i;
      continue;
    }
    fresh = false;
    if (inHeader) {
      if (c == '.') deepest = std::max(deepest, ++level);
      if (c == ']') {
        inHeader = false;
        header = level;
      }
    } else if (c == '[' || c == '{') {
      if (key && c == '[') continue;
      deepest = std::max(deepest, level);
      open.push_back({c, level});
      // Array elements stand one level below the array. Keys of an inline table start at the
      // table's own level, because their dots and = raise it: in x = {a.b = 1} the table is at 2,
      // a at 3 and the 1 at 4.
      if (c == '[') ++level; else key = true;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) {
        level = open.back().level;
        open.pop_back();
        key = false;
      }
    } else if (c == ',') {
      if (!open.empty()) {
        // The next array element returns to the level below the array; the next inline key returns
        // to the table's own level, undoing the dots and = of the one before.
        level = open.back().level + 1;
        if (open.back().kind == '{') {
          level = open.back().level;
          key = true;
        }
      }
    } else if (key && c == '.') {
      deepest = std::max(deepest, ++level);
    } else if (key && c == '=') {
      // The value stands one level below the table that holds its key, which matters if it opens a
      // container.
      ++level;
      key = false;
    }
  }
  return deepest;
}

Result<std::string> FormToJSON(const http::Values& values) {
  return Decode([&](Limits& limits) {
    Limits::Level level(limits);
    limits.Value();
    boost::json::object obj;
    for (const auto& p : values.Pairs()) {
      limits.Value(p.value.size());
      AddMember(obj, p.name, boost::json::string(p.value), limits);
    }
    return boost::json::value(std::move(obj));
  });
}

Result<std::string> XMLToJSON(std::string_view body) {
  pugi::xml_document doc;
  // The document must live until the walk is done, since the nodes and their texts point into it.
  auto res = doc.load_buffer(body.data(), body.size());
  if (!res) return Fail(Errorf("XML syntax error: {}", res.description()));
  auto root = doc.document_element();
  if (!root) return Fail(NewError("EOF"));
  // The root's own name is dropped: <r><a>1</a></r> gives {"a":"1"}, and a root with nothing but
  // text gives a bare string.
  return Decode([&](Limits& limits) { return XMLNode(root, limits); });
}

Result<std::string> YAMLToJSON(std::string_view body) {
  return Decode([&](Limits& limits) {
    YAMLBuilder builder(limits);
    try {
      std::istringstream in{std::string(body)};
      YAML::Parser parser(in);
      parser.HandleNextDocument(builder);
    } catch (const YAML::Exception& e) {
      // Only the parser's own exceptions are translated; a Refused thrown by the builder passes
      // through to Decode with its error unchanged.
      throw Refused{Errorf("yaml: {}", e.what())};
    }
    return builder.Take();
  });
}

Result<std::string> TOMLToJSON(std::string_view body) {
  // toml++ limits arrays and inline tables but not dotted keys, which are followed by recursion.
  if (TOMLDepth(body) > json::kMaxDepth) return Fail(ErrTooDeep());
  toml::table table;
  try {
    table = toml::parse(body);
  } catch (const std::exception& e) {
    return Fail(Errorf("toml: {}", e.what()));
  }
  return Decode([&](Limits& limits) { return TOMLNode(table, limits); });
}

Result<std::string> MsgPackToJSON(std::string_view body) {
  return Decode([&](Limits& limits) {
    const char* p = body.data();
    const char* end = body.data() + body.size();
    // The whole value is checked once, so the walk below reads only what the check passed.
    const char* check = p;
    // An empty body skips the check, so that MsgPackValue reports the unexpected end instead of
    // malformed data.
    if (p < end && !msgpuck::CheckValue(&check, end)) throw Refused{NewError("msgpack: malformed data")};
    return MsgPackValue(p, end, limits);
  });
}

}  // namespace zc::model::decoders
