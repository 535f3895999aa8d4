#include "common/xlsx/xlsx.h"

#include <expat.h>
#include <zip.h>

#include <charconv>
#include <deque>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace zc::xlsx {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxColumns = 16384;

// The local part of an expat name "uri|local" (or a plain name).
std::string_view Local(const XML_Char* name) {
  std::string_view n(name);
  auto bar = n.rfind('|');
  return bar == std::string_view::npos ? n : n.substr(bar + 1);
}
bool Namespaced(const XML_Char* name) { return std::string_view(name).find('|') != std::string_view::npos; }

struct Budget {
  uint64_t left;
  Error Take(uint64_t n) {
    if (n > left) return Errorf("xlsx: the workbook unpacks to more than the {} bytes allowed", limit);
    left -= n;
    return {};
  }
  uint64_t limit;
};

// One part of the archive, unpacked as it is read.
class Part {
 public:
  Part(zip_file_t* f, Budget* b) : f_(f), b_(b) {}
  ~Part() {
    if (f_) zip_fclose(f_);
  }
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  // Bytes read into buf, 0 at the end.
  Result<size_t> Read(char* buf, size_t n) {
    zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return Fail(Errorf("zip: {}", zip_error_strerror(zip_file_get_error(f_))));
    if (auto err = b_->Take(static_cast<uint64_t>(got))) return Fail(err);
    return static_cast<size_t>(got);
  }
  // Charges what the reader keeps beyond the bytes it unpacked.
  Error Charge(uint64_t n) { return b_->Take(n); }

 private:
  zip_file_t* f_;
  Budget* b_;
};

// An expat parser with handlers on a class of its own.
class XMLReader {
 public:
  XMLReader() : p_(XML_ParserCreateNS(nullptr, '|')) {
    XML_SetUserData(p_, this);
    XML_SetElementHandler(
        p_, [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<XMLReader*>(u)->Start(n, a); },
        [](void* u, const XML_Char* n) { static_cast<XMLReader*>(u)->End(n); });
    XML_SetCharacterDataHandler(p_, [](void* u, const XML_Char* s, int len) {
      static_cast<XMLReader*>(u)->Text(std::string_view(s, static_cast<size_t>(len)));
    });
    // The parts of a workbook declare no document type. One that does is refused before its
    // entities are declared: an entity of entities unpacks to many times the bytes the budget
    // counts.
    XML_SetStartDoctypeDeclHandler(p_, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
      static_cast<XMLReader*>(u)->Stop(NewError("xlsx: a part declares a document type, which no workbook does"));
    });
  }
  virtual ~XMLReader() { XML_ParserFree(p_); }
  XMLReader(const XMLReader&) = delete;
  XMLReader& operator=(const XMLReader&) = delete;

  Error Feed(const char* data, size_t n, bool last) {
    if (XML_Parse(p_, data, static_cast<int>(n), last ? 1 : 0) == XML_STATUS_ERROR) {
      if (failed_) return failed_;
      return Errorf("xlsx: {} at line {}", XML_ErrorString(XML_GetErrorCode(p_)), XML_GetCurrentLineNumber(p_));
    }
    return failed_;
  }
  // Reads the whole part.
  Error ReadAll(Part& part) {
    std::string buf(kChunk, '\0');
    for (;;) {
      auto n = part.Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (auto err = Feed(buf.data(), *n, *n == 0)) return err;
      if (*n == 0) return {};
    }
  }

 protected:
  virtual void Start(const XML_Char* name, const XML_Char** attrs) = 0;
  virtual void End(const XML_Char* name) = 0;
  virtual void Text(std::string_view) {}
  void Stop(Error err) {
    if (!failed_) failed_ = std::move(err);
    XML_StopParser(p_, XML_FALSE);
  }
  static const XML_Char* Attr(const XML_Char** attrs, std::string_view local, bool namespaced = false) {
    for (size_t i = 0; attrs[i]; i += 2) {
      if (Local(attrs[i]) == local && Namespaced(attrs[i]) == namespaced) return attrs[i + 1];
    }
    return nullptr;
  }

 private:
  XML_Parser p_;
  Error failed_;
};

// xl/workbook.xml: sheet name -> relation id.
class WorkbookReader final : public XMLReader {
 public:
  std::map<std::string, std::string> sheets;
  std::vector<std::string> order;  // the names in the workbook's order

 protected:
  void Start(const XML_Char* name, const XML_Char** attrs) override {
    if (Local(name) != "sheet") return;
    const XML_Char* n = Attr(attrs, "name");
    const XML_Char* id = Attr(attrs, "id", true);
    if (n && id && sheets.emplace(n, id).second) order.emplace_back(n);
  }
  void End(const XML_Char*) override {}
};

// xl/_rels/workbook.xml.rels: relation id -> target part.
class RelsReader final : public XMLReader {
 public:
  std::map<std::string, std::string> targets;

 protected:
  void Start(const XML_Char* name, const XML_Char** attrs) override {
    if (Local(name) != "Relationship") return;
    const XML_Char* id = Attr(attrs, "Id");
    const XML_Char* target = Attr(attrs, "Target");
    if (id && target) targets.emplace(id, target);
  }
  void End(const XML_Char*) override {}
};

// Text of <t> elements, leaving out phonetic runs (<rPh>).
class TextCollector {
 public:
  void Start(std::string_view local) {
    if (local == "rPh") ++phonetic_;
    if (local == "t" && !phonetic_) in_t_ = true;
  }
  void End(std::string_view local) {
    if (local == "rPh" && phonetic_) --phonetic_;
    if (local == "t") in_t_ = false;
  }
  void Text(std::string_view s) {
    if (in_t_) text_.append(s);
  }
  std::string Take() {
    std::string out;
    out.swap(text_);
    return out;
  }

 private:
  int phonetic_ = 0;
  bool in_t_ = false;
  std::string text_;
};

// xl/sharedStrings.xml.
class SharedStringsReader final : public XMLReader {
 public:
  explicit SharedStringsReader(Part& part) : part_(part) {}
  std::vector<std::string> strings;

 protected:
  void Start(const XML_Char* name, const XML_Char**) override {
    auto l = Local(name);
    if (l == "si") {
      in_si_ = true;
      collector_.Take();
    }
    if (in_si_) collector_.Start(l);
  }
  void End(const XML_Char* name) override {
    auto l = Local(name);
    if (!in_si_) return;
    collector_.End(l);
    if (l == "si") {
      in_si_ = false;
      // An empty string takes more memory than the few bytes of XML that make it.
      if (Error err = part_.Charge(sizeof(std::string))) return Stop(err);
      strings.push_back(collector_.Take());
    }
  }
  void Text(std::string_view s) override {
    if (in_si_) collector_.Text(s);
  }

 private:
  Part& part_;
  bool in_si_ = false;
  TextCollector collector_;
};

// "AB12" -> column 27 (0-based), or none for a reference without letters.
Result<std::optional<size_t>> ColumnOf(std::string_view ref) {
  size_t col = 0, i = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
    col = col * 26 + static_cast<size_t>(ref[i] - 'A' + 1);
    if (col > kMaxColumns) return Fail(Errorf("xlsx: cell {} lies beyond the last column", ref));
  }
  if (i == 0) return std::optional<size_t>();
  return std::optional<size_t>(col - 1);
}

class SheetRows final : public Rows, private XMLReader {
 public:
  // max_text: the most bytes the texts of all the sheet's cells may come to.
  SheetRows(std::unique_ptr<Part> part, std::shared_ptr<const std::vector<std::string>> shared, uint64_t max_text)
      : part_(std::move(part)), shared_(std::move(shared)), buf_(kChunk, '\0'), text_{max_text, max_text} {}

  Result<bool> Next() override { return Advance(true); }
  Result<bool> NextWritten() override { return Advance(false); }
  const std::vector<std::string>& Cells() const override { return cells_; }
  uint64_t Number() const override { return number_; }

 private:
  // The next row; with gaps, a row number the sheet skips reads as a row without cells.
  Result<bool> Advance(bool gaps) {
    for (;;) {
      if (!ready_.empty()) {
        auto& [number, cells] = ready_.front();
        if (gaps && number > next_number_) {
          // A row the sheet skips has no cells.
          cells_.clear();
          number_ = next_number_++;
          return true;
        }
        cells_ = std::move(cells);
        number_ = number;
        next_number_ = number + 1;
        ready_.pop_front();
        return true;
      }
      if (done_) return false;
      auto n = part_->Read(buf_.data(), buf_.size());
      if (!n) return Fail(n.error());
      if (auto err = Feed(buf_.data(), *n, *n == 0)) return Fail(err);
      if (*n == 0) done_ = true;
    }
  }

  void Start(const XML_Char* name, const XML_Char** attrs) override {
    auto l = Local(name);
    if (l == "row") {
      in_row_ = true;
      row_.clear();
      col_ = 0;
      row_number_ = last_number_ + 1;
      if (const XML_Char* r = Attr(attrs, "r")) {
        std::string_view v(r);
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || p != v.data() + v.size() || n == 0) return Stop(Errorf("xlsx: bad row number {}", v));
        row_number_ = n;
      }
      return;
    }
    if (!in_row_) return;
    if (l == "c") {
      in_cell_ = true;
      type_ = Attr(attrs, "t") ? Attr(attrs, "t") : "";
      value_.clear();
      collector_.Take();
      if (const XML_Char* r = Attr(attrs, "r")) {
        auto c = ColumnOf(r);
        if (!c) return Stop(c.error());
        if (*c) col_ = **c;
      }
      if (col_ >= kMaxColumns) return Stop(NewError("xlsx: a row holds more cells than the last column"));
      return;
    }
    if (!in_cell_) return;
    if (l == "v") in_v_ = true;
    collector_.Start(l);
  }
  void End(const XML_Char* name) override {
    auto l = Local(name);
    if (in_cell_) {
      collector_.End(l);
      if (l == "v") in_v_ = false;
      if (l == "c") {
        in_cell_ = false;
        auto text = CellText();
        if (!text) return Stop(text.error());
        // A shared string comes out once for every cell that names it: the texts are held to the
        // bound of what is unpacked, which so many copies of one string may pass however small the
        // archive is.
        if (Error err = TakeText(text->size())) return Stop(err);
        if (row_.size() <= col_) {
          // The cells a reference skips are kept empty: each takes the memory of a string that no
          // byte of the sheet paid for, and counts towards the same bound as such.
          if (Error err = TakeText((col_ - row_.size()) * sizeof(std::string))) return Stop(err);
          row_.resize(col_ + 1);
        }
        row_[col_] = std::move(*text);
        ++col_;
      }
      return;
    }
    if (l == "row" && in_row_) {
      in_row_ = false;
      while (!row_.empty() && row_.back().empty()) row_.pop_back();
      last_number_ = row_number_;
      ready_.emplace_back(row_number_, std::move(row_));
      row_.clear();
    }
  }
  void Text(std::string_view s) override {
    if (!in_cell_) return;
    if (in_v_) value_.append(s);
    collector_.Text(s);
  }

  Error TakeText(uint64_t n) {
    if (n > text_.left) return Errorf("xlsx: the sheet's cells come to more than the {} bytes allowed", text_.limit);
    text_.left -= n;
    return {};
  }

  Result<std::string> CellText() {
    if (type_ == "s") {
      size_t i = 0;
      auto [p, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), i);
      if (ec != std::errc() || p != value_.data() + value_.size() || i >= shared_->size()) {
        return Fail(Errorf("xlsx: shared string {} does not exist", value_));
      }
      return (*shared_)[i];
    }
    if (type_ == "inlineStr") return collector_.Take();
    if (type_ == "b") return std::string(value_ == "1" ? "TRUE" : "FALSE");
    return value_;
  }

  std::unique_ptr<Part> part_;
  std::shared_ptr<const std::vector<std::string>> shared_;
  std::string buf_;
  bool done_ = false;
  std::deque<std::pair<uint64_t, std::vector<std::string>>> ready_;
  uint64_t next_number_ = 1, last_number_ = 0, row_number_ = 0, number_ = 0;
  std::vector<std::string> cells_, row_;
  size_t col_ = 0;
  bool in_row_ = false, in_cell_ = false, in_v_ = false;
  std::string type_, value_;
  TextCollector collector_;
  Budget text_;
};

class ZipWorkbook final : public Workbook {
 public:
  ZipWorkbook(zip_t* z, Options opts) : z_(z), budget_{opts.max_unpacked_bytes, opts.max_unpacked_bytes} {}
  ~ZipWorkbook() override { zip_discard(z_); }

  // A part, or none when the archive has no such part.
  Result<std::unique_ptr<Part>> Open(const std::string& name) {
    zip_file_t* f = zip_fopen(z_, name.c_str(), 0);
    if (!f) {
      if (zip_error_code_zip(zip_get_error(z_)) == ZIP_ER_NOENT) return std::unique_ptr<Part>();
      return Fail(Errorf("zip: {}", zip_error_strerror(zip_get_error(z_))));
    }
    return std::make_unique<Part>(f, &budget_);
  }

  Error Load() {
    WorkbookReader wb;
    RelsReader rels;
    for (auto [name, reader] : {std::pair<const char*, XMLReader*>{"xl/workbook.xml", &wb},
                                std::pair<const char*, XMLReader*>{"xl/_rels/workbook.xml.rels", &rels}}) {
      auto part = Open(name);
      if (!part) return part.error();
      if (!*part) return Errorf("xlsx: the workbook has no {}", name);
      if (auto err = reader->ReadAll(**part)) return err;
    }
    for (const auto& [sheet, id] : wb.sheets) {
      auto it = rels.targets.find(id);
      if (it == rels.targets.end()) continue;
      std::string target = it->second;
      target = target.starts_with("/") ? target.substr(1) : "xl/" + target;
      sheets_.emplace(sheet, std::move(target));
    }
    for (const auto& name : wb.order) {
      if (sheets_.contains(name)) names_.push_back(name);
    }
    auto shared = std::make_shared<std::vector<std::string>>();
    auto part = Open("xl/sharedStrings.xml");
    if (!part) return part.error();
    if (*part) {
      SharedStringsReader ss(**part);
      if (auto err = ss.ReadAll(**part)) return err;
      *shared = std::move(ss.strings);
    }
    shared_ = std::move(shared);
    return {};
  }

  const std::vector<std::string>& SheetNames() const override { return names_; }

  Result<std::unique_ptr<Rows>> SheetRows(std::string_view sheet) override {
    auto it = sheets_.find(std::string(sheet));
    if (it == sheets_.end()) return Fail(Errorf("sheet {} does not exist", sheet));
    auto part = Open(it->second);
    if (!part) return Fail(part.error());
    if (!*part) return Fail(Errorf("xlsx: the workbook has no {}", it->second));
    return std::unique_ptr<Rows>(new class SheetRows(std::move(*part), shared_, budget_.limit));
  }

 private:
  zip_t* z_;
  Budget budget_;
  std::map<std::string, std::string> sheets_;
  std::vector<std::string> names_;
  std::shared_ptr<const std::vector<std::string>> shared_;
};

}  // namespace

Result<std::unique_ptr<Workbook>> OpenWorkbook(std::string_view bytes, Options opts) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    Error e = Errorf("zip: {}", zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    Error e = Errorf("zip: {}", zip_error_strerror(&err));
    zip_source_free(src);
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  auto wb = std::make_unique<ZipWorkbook>(z, opts);
  if (auto e = wb->Load()) return Fail(e);
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace zc::xlsx
