/*
 * Compiles a text template with {{...}} actions into a tree of nodes, and later walks that tree
 * against a JSON value to append HTML. Parse runs a Parser, which cuts the text into literals and
 * actions and feeds the literals to a Tracker; the Tracker's state at an action decides, once and
 * at parse time, how that value will be escaped. The finished nodes move into a Compiled, which
 * owns its text and changes nothing while it runs. Execution carries a current value, the dot,
 * which with and range replace for their body.
 */
#include "cloud/jobrunner/sender/htmltmpl.h"

#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/html.h"
#include "common/strings.h"

namespace zc::jobrunner::tmpl {
namespace {

namespace bj = boost::json;

// 1048576 bytes; a text of just that length still parses.
constexpr size_t kMaxText = 1 << 20;
// Bounds the recursion of Block and BlockBody, and so also that of Compiled::Run, which descends
// the same nesting.
constexpr int kMaxDepth = 64;

// Where a piece of literal text leaves the HTML parser, for the value written after it.
enum class Ctx { Text, AttrQuoted, AttrURLStart, AttrURLPath, AttrURLQuery, Unsafe };

// Declared ahead because a node holds vectors of nodes. std::vector accepts an incomplete element
// type as long as the type is complete before a member of the vector is used.
struct Node;
using Nodes = std::vector<Node>;

// One piece of a parsed template; kind decides which other fields count. "else if" has no kind of
// its own: it is an If node placed alone in the otherwise list of the If before it.
struct Node {
  enum Kind { Text, Value, If, Range, With } kind = Text;
  std::string text;               // Text
  std::vector<std::string> path;  // Value, If, Range, With: the field path ("" path = ".")
  Ctx ctx = Ctx::Text;            // Value: where it is written
  Nodes body, otherwise;          // blocks
  int line = 0;
};

// Decides if, with and range alike. A missing field arrives as a null pointer and is false like
// JSON null. Strings are judged by length, so "0" and "false" are true.
bool Truth(const bj::value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_int64()) return v->as_int64() != 0;
  if (v->is_uint64()) return v->as_uint64() != 0;
  if (v->is_double()) return v->as_double() != 0;
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_array()) return !v->as_array().empty();
  // Only an object is left at this point; the other JSON kinds have returned above.
  return !v->as_object().empty();
}

// Walks one object member per path part and returns a pointer into the data, valid as long as the
// data is. An empty path gives dot itself. A step into something that is not an object, or a
// member that is not there, gives nullptr, which Truth takes as false and WriteValue as nothing to
// write.
const bj::value* Lookup(const bj::value& dot, const std::vector<std::string>& path) {
  const bj::value* cur = &dot;
  for (const auto& p : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->as_object().find(p);
    if (it == cur->as_object().end()) return nullptr;
    cur = &it->value();
  }
  return cur;
}

// The unescaped text of a value; WriteValue escapes it afterwards. Lists recurse with blanks
// between elements, so [1,["a",true]] becomes "[1 [a true]]".
std::string TextOf(const bj::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) return fmt::format("{}", v.as_double());
  if (v.is_null()) return "";
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.as_array().size(); ++i) {
      if (i) out += ' ';
      out += TextOf(v.as_array()[i]);
    }
    return out + "]";
  }
  return "map[]";
}

bool SafeURL(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const size_t slash = url.find_first_of("/?#");
  // A "/", "?" or "#" ahead of the colon means the colon belongs to a path, query or fragment:
  // "a/b:c" has no scheme.
  if (slash != std::string_view::npos && slash < colon) return true;  // a relative URL
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// A value inside a URL, percent-encoded: in its query or fragment (query) every byte but the
// unreserved ones (letters, digits, "-", ".", "_", "~"), so that it stays one value ("+", "&",
// "=" and "#" of an address or a name are its own, not the URL's); in its path only what a URL
// cannot hold as it is and what would start the query or fragment ("?", "#"), its other reserved
// characters and valid escapes kept.
std::string URLPercent(std::string_view text, bool query) {
  // Examples: in a query "a+b&c" becomes "a%2bb%26c". In a path "a/b?c" becomes "a/b%3fc", "%20"
  // stays as it is, and "50%" becomes "50%25" because no two hex digits follow the sign. Bytes
  // above 127 are encoded one by one.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool unreserved = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
    const bool reserved = std::string_view("!$&*+,/:;=@[]").find(static_cast<char>(c)) != std::string_view::npos;
    // The bound on i comes before both reads, so a "%" among the last two bytes is never taken for
    // an escape. When one is kept, its two hex digits pass as unreserved characters in the next
    // rounds.
    const bool escape = c == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2]);
    if (unreserved || (!query && (reserved || escape))) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

// The one place where data enters the output. The context was fixed at parse time, so the same
// node is escaped the same way for whatever data it meets.
void WriteValue(std::string& out, const bj::value* v, Ctx ctx) {
  if (v == nullptr) return;
  const std::string text = TextOf(*v);
  switch (ctx) {
    case Ctx::Text:
    case Ctx::AttrQuoted:
      AppendHTMLEscaped(out, text);
      return;
    case Ctx::AttrURLPath:
    case Ctx::AttrURLQuery:
      // Percent-encoding comes first and HTML escaping second, because a reader of the page undoes
      // them in the opposite order. A path may keep a "&", which still has to be written as an
      // entity inside the attribute.
      AppendHTMLEscaped(out, URLPercent(text, ctx == Ctx::AttrURLQuery));
      return;
    case Ctx::AttrURLStart:
      if (!SafeURL(text)) {
        out += "#ZgotmplZ";
        return;
      }
      AppendHTMLEscaped(out, text);
      return;
    case Ctx::Unsafe:
      // The value is replaced by a fixed word and not reported as an error, so the rest of the
      // template is still written.
      out += "ZgotmplZ";
      return;
  }
}

// Follows the HTML a template writes, far enough to know where each value lands.
class Tracker {
 public:
  // State is kept between calls, since an action may split a tag or an attribute value into two
  // literals. Step may move i forward itself when it consumes more than one character.
  void Feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) Step(s, i);
  }
  Ctx Here() const {
    // Checked before the state, because inside a script or style element the state is Text, which
    // would otherwise allow plain HTML escaping.
    if (raw_) return Ctx::Unsafe;
    switch (st_) {
      case St::Text: return Ctx::Text;
      case St::AttrValueDQ:
      case St::AttrValueSQ:
        if (url_attr_) return value_len_ == 0 ? Ctx::AttrURLStart : url_query_ ? Ctx::AttrURLQuery : Ctx::AttrURLPath;
        return Ctx::AttrQuoted;
      // Covers comments, tag and attribute names, and unquoted values. With href={{.U}} the state
      // is still BeforeValue, so it ends up here too.
      default: return Ctx::Unsafe;
    }
  }

 private:
  enum class St { Text, TagName, InTag, AttrName, AfterAttrName, BeforeValue, AttrValueDQ, AttrValueSQ, AttrValueUQ, Comment };

  // Handles the character at i and leaves i on the last character it used; the loop in Feed adds
  // the final step. That is why "<!--" adds 3 and "-->" adds 2.
  void Step(std::string_view s, size_t& i) {
    const char c = s[i];
    switch (st_) {
      case St::Text:
        // While raw_ is set a "<" opens no tag. The closing tag's name is compared in lower case
        // with raw_tag_, so </SCRIPT> ends <script>, and the rest of that closing tag is then read
        // as text.
        if (raw_) {
          // Inside <script> or <style>: only the closing tag ends it.
          if (c == '<' && s.substr(i).size() >= 2 && s[i + 1] == '/') {
            std::string rest = Lower(s.substr(i + 2, raw_tag_.size()));
            if (rest == raw_tag_) raw_ = false;
          }
          return;
        }
        if (c == '<') {
          if (s.substr(i, 4) == "<!--") {
            st_ = St::Comment;
            i += 3;
            return;
          }
          st_ = St::TagName;
          tag_.clear();
        }
        return;
      case St::Comment:
        if (s.substr(i, 3) == "-->") {
          st_ = St::Text;
          i += 2;
        }
        return;
      case St::TagName:
        // "/" and "!" are collected as part of the name. A closing tag is therefore kept as
        // "/script", which EndTag does not confuse with "script".
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '!') {
          tag_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (c == '>') {
          EndTag();
        } else {
          st_ = St::InTag;
        }
        return;
      case St::InTag:
        if (c == '>') {
          EndTag();
        } else if (!std::isspace(static_cast<unsigned char>(c)) && c != '/') {
          st_ = St::AttrName;
          attr_.assign(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        return;
      case St::AttrName:
        if (c == '=') {
          st_ = St::BeforeValue;
        } else if (c == '>') {
          EndTag();
        } else if (std::isspace(static_cast<unsigned char>(c))) {
          st_ = St::AfterAttrName;
        } else {
          attr_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return;
      case St::AfterAttrName:
        if (c == '=') st_ = St::BeforeValue;
        else if (c == '>') EndTag();
        else if (!std::isspace(static_cast<unsigned char>(c))) {
          st_ = St::AttrName;
          attr_.assign(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        return;
      case St::BeforeValue:
        if (std::isspace(static_cast<unsigned char>(c))) return;
        // The name is complete only here, also when blanks stood before the "=". The kind of
        // attribute and the counters are set anew for each value, so nothing carries over from the
        // one before.
        url_attr_ = attr_ == "href" || attr_ == "src" || attr_ == "action" || attr_ == "formaction" ||
                    attr_ == "background" || attr_ == "cite" || attr_ == "poster";
        // Handler attributes and style hold code, for which HTML escaping is not enough, so
        // InCodeAttr later marks their values Unsafe.
        if (attr_.starts_with("on") || attr_ == "style") url_attr_ = false, code_attr_ = true;
        else code_attr_ = false;
        value_len_ = 0;
        url_query_ = false;
        if (c == '"') st_ = St::AttrValueDQ;
        else if (c == '\'') st_ = St::AttrValueSQ;
        else if (c == '>') EndTag();
        else st_ = St::AttrValueUQ;
        return;
      case St::AttrValueDQ:
      case St::AttrValueSQ:
        if (c == (st_ == St::AttrValueDQ ? '"' : '\'')) {
          st_ = St::InTag;
          code_attr_ = false;
        } else {
          // Only literal characters of the template count; the quotes are not part of the value.
          ++value_len_;
          if (c == '?' || c == '#') url_query_ = true;
        }
        return;
      case St::AttrValueUQ:
        if (std::isspace(static_cast<unsigned char>(c))) st_ = St::InTag;
        else if (c == '>') EndTag();
        return;
    }
  }

  void EndTag() {
    st_ = St::Text;
    // Runs at the ">" of a tag in whatever state it came. Only script and style switch to raw; a
    // value in textarea or title is ordinary escaped text.
    if (tag_ == "script" || tag_ == "style" || tag_ == "textarea" || tag_ == "title") {
      raw_ = tag_ == "script" || tag_ == "style";
      raw_tag_ = tag_;
    }
  }

  static std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

 public:
  // Asked before Here() by the parser, since Here() alone would report such a value as a plain
  // quoted attribute.
  bool InCodeAttr() const { return code_attr_ && (st_ == St::AttrValueDQ || st_ == St::AttrValueSQ); }

 private:
  St st_ = St::Text;
  std::string tag_, attr_, raw_tag_;
  bool raw_ = false, url_attr_ = false, code_attr_ = false;
  bool url_query_ = false;  // a "?" or "#" came in the URL attribute's value
  size_t value_len_ = 0;
};

class Parser {
 public:
  Parser(std::string name, std::string_view text) : name_(std::move(name)), text_(text) {}

  // Block also stops at an {{end}} or {{else}}; at the top level no block is open to take it, so a
  // non-empty stop word is an error.
  Result<Nodes> Run() {
    Nodes root;
    std::string end;
    if (Error err = Block(root, 0, end); err) return Fail(err);
    if (!end.empty()) return Fail(Err(fmt::format("unexpected {{{{{}}}}}", end)));
    return root;
  }

 private:
  Error Err(const std::string& what) const { return NewError(fmt::format("template: {}:{}: {}", name_, line_, what)); }

  // Reads nodes into out until {{end}} or {{else ...}} (returned in `stop`) or the end of text.
  Error Block(Nodes& out, int depth, std::string& stop) {
    // The root is depth 0 and each block adds one, so 64 nested blocks pass and the 65th fails.
    // Each "else if" adds a level as well.
    if (depth > kMaxDepth) return Err("blocks nested too deep");
    for (;;) {
      const size_t open = text_.find("{{", pos_);
      std::string_view lit = text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      // The blank after the dash is required, as is the one before it in " -}}". The literal is
      // trimmed before the tracker sees it, so the tracker follows the text that will really be
      // written.
      bool trim_left = open != std::string_view::npos && text_.substr(open, 4) == "{{- ";
      if (trim_left) {
        while (!lit.empty() && std::isspace(static_cast<unsigned char>(lit.back()))) lit.remove_suffix(1);
      }
      // Set by the action before this literal, possibly in another Block call, which is why it is
      // a member and not a local.
      if (trim_next_) {
        while (!lit.empty() && std::isspace(static_cast<unsigned char>(lit.front()))) lit.remove_prefix(1);
        trim_next_ = false;
      }
      if (!lit.empty()) {
        Node n;
        n.kind = Node::Text;
        n.text = std::string(lit);
        tracker_.Feed(n.text);
        out.push_back(std::move(n));
      }
      // Lines are counted over the untrimmed text, so trimmed line breaks still count in error
      // messages.
      for (char c : text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_)) {
        if (c == '\n') ++line_;
      }
      if (open == std::string_view::npos) {
        pos_ = text_.size();
        return Error();
      }
      size_t start = open + 2 + (trim_left ? 2 : 0);
      size_t close = text_.find("}}", start);
      if (close == std::string_view::npos) return Err("unclosed action");
      std::string_view action = text_.substr(start, close - start);
      for (char c : action) {
        if (c == '\n') ++line_;
      }
      if (action.ends_with(" -")) {
        action.remove_suffix(2);
        trim_next_ = true;
      }
      pos_ = close + 2;
      action = TrimSpace(action);
      if (action.starts_with("/*")) {
        if (!action.ends_with("*/")) return Err("unclosed comment");
        continue;
      }
      // The word is handed back, not handled, because only the caller knows which block is open.
      // An empty stop word means that the text ended.
      if (action == "end" || action == "else" || action.starts_with("else ")) {
        stop = std::string(action);
        return Error();
      }
      auto word_end = action.find(' ');
      std::string_view word = action.substr(0, word_end);
      if (word == "if" || word == "range" || word == "with") {
        Node n;
        n.kind = word == "if" ? Node::If : word == "range" ? Node::Range : Node::With;
        n.line = line_;
        auto path = Path(TrimSpace(action.substr(word.size())));
        if (!path) return path.error();
        n.path = std::move(*path);
        if (Error err = BlockBody(n, depth + 1); err) return err;
        out.push_back(std::move(n));
        continue;
      }
      auto path = Path(action);
      if (!path) return path.error();
      Node n;
      n.kind = Node::Value;
      n.path = std::move(*path);
      // The literals before this action, in template order, have been fed by now, so the tracker
      // stands where the value will be written.
      n.ctx = tracker_.InCodeAttr() ? Ctx::Unsafe : tracker_.Here();
      n.line = line_;
      out.push_back(std::move(n));
    }
  }

  // Reads what follows an opening action up to and including its {{end}}. A second {{else}} in the
  // same block comes back as stop2 and is refused.
  Error BlockBody(Node& n, int depth) {
    std::string stop;
    if (Error err = Block(n.body, depth, stop); err) return err;
    if (stop.empty()) return Err("unexpected EOF");
    if (stop == "end") return Error();
    if (stop == "else") {
      std::string stop2;
      if (Error err = Block(n.otherwise, depth, stop2); err) return err;
      if (stop2 != "end") return Err(stop2.empty() ? "unexpected EOF" : "expected end; found " + stop2);
      return Error();
    }
    // "else if ...": a nested if in the else branch that shares this block's end.
    if (n.kind != Node::If || !stop.starts_with("else if ")) return Err("unexpected {{" + stop + "}}");
    Node inner;
    inner.kind = Node::If;
    inner.line = line_;
    auto path = Path(TrimSpace(std::string_view(stop).substr(8)));
    if (!path) return path.error();
    inner.path = std::move(*path);
    // This call consumes the {{end}} that closes the whole chain, so the outer block must not look
    // for another.
    if (Error err = BlockBody(inner, depth + 1); err) return err;
    n.otherwise.push_back(std::move(inner));
    return Error();
  }

  // Turns ".A.B" into {"A","B"} and "." into an empty path. Anything that does not start with a
  // dot is refused as an undefined function, also an empty action.
  Result<std::vector<std::string>> Path(std::string_view s) {
    if (s == ".") return std::vector<std::string>{};
    if (s.empty() || s.front() != '.') return Fail(Err(fmt::format("function \"{}\" not defined", s)));
    std::vector<std::string> out;
    size_t i = 1;
    // The bound includes s.size() so that a trailing dot is seen: for ".A." the last round starts
    // at 3, finds an empty part and reports a bad path.
    while (i <= s.size()) {
      size_t dot = s.find('.', i);
      std::string_view part = s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
      if (part.empty()) return Fail(Err(fmt::format("bad field path {}", s)));
      for (char c : part) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
          return Fail(Err(fmt::format("unexpected \"{}\" in operand", c)));
        }
      }
      out.emplace_back(part);
      if (dot == std::string_view::npos) break;
      i = dot + 1;
    }
    return out;
  }

  std::string name_;
  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  bool trim_next_ = false;
  Tracker tracker_;
};

class Compiled final : public Template {
 public:
  Compiled(std::string name, Nodes nodes) : name_(std::move(name)), nodes_(std::move(nodes)) {}
  const std::string& Name() const override { return name_; }
  // Appends to out and leaves what it held. Missing data is not an error, so the result is always
  // success.
  Error Execute(std::string& out, const bj::value& data) const override {
    Run(out, nodes_, data);
    return Error();
  }

 private:
  // Fields are looked up in dot alone. Inside with or range the outer data is out of reach, and
  // the otherwise branches keep the outer dot.
  void Run(std::string& out, const Nodes& nodes, const bj::value& dot) const {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Text: out += n.text; break;
        case Node::Value: WriteValue(out, Lookup(dot, n.path), n.ctx); break;
        case Node::If: Run(out, Truth(Lookup(dot, n.path)) ? n.body : n.otherwise, dot); break;
        case Node::With: {
          const bj::value* v = Lookup(dot, n.path);
          if (Truth(v)) Run(out, n.body, *v);
          else Run(out, n.otherwise, dot);
          break;
        }
        case Node::Range: {
          const bj::value* v = Lookup(dot, n.path);
          if (!Truth(v)) {
            Run(out, n.otherwise, dot);
          } else if (v->is_array()) {
            for (const auto& e : v->as_array()) Run(out, n.body, e);
          } else if (v->is_object()) {
            // An object yields its member values; the keys are not available to the body. A true
            // value that is neither list nor object, such as a number, writes nothing.
            for (const auto& kv : v->as_object()) Run(out, n.body, kv.value());
          }
          break;
        }
      }
    }
  }

  std::string name_;
  Nodes nodes_;
};

}  // namespace

Result<std::shared_ptr<const Template>> Parse(std::string name, std::string_view text) {
  if (text.size() > kMaxText) return Fail(NewError(fmt::format("template: {}: longer than {} bytes", name, kMaxText)));
  // The parser only views the text, and the nodes copy what they need, so text may go away once
  // this function returns.
  Parser p(name, text);
  auto nodes = p.Run();
  if (!nodes) return Fail(nodes.error());
  return std::shared_ptr<const Template>(std::make_shared<Compiled>(std::move(name), std::move(*nodes)));
}

}  // namespace zc::jobrunner::tmpl
