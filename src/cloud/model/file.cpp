#include "cloud/model/file.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "cloud/model/textutil.h"
#include "cloud/util/params/params.h"
#include "cloud/util/timeutil.h"
#include "common/http/http.h"
#include "common/json/codec.h"

namespace zc::model {

namespace {

const std::vector<std::string>& VideoTypes() {
  static const std::vector<std::string> t{"video/x-matroska", "video/x-msvideo", "video/mp4"};
  return t;
}
const std::vector<std::string>& ImageTypes() {
  static const std::vector<std::string> t{"image/jpeg"};
  return t;
}
const std::vector<std::string>& PdfTypes() {
  static const std::vector<std::string> t{"application/pdf"};
  return t;
}

bool In(const std::vector<std::string>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Go's form binding of a decimal int64 from the query.
Error BindInt64(const http::Values& q, std::string_view key, int64_t& out) {
  auto v = q.Find(key);
  if (!v || v->empty()) return {};
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseInt: parsing \"{}\": value out of range", *v);
  }
  if (ec != std::errc() || p != v->data() + v->size()) {
    return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", *v);
  }
  out = n;
  return {};
}

void BindString(const http::Values& q, std::string_view key, std::string& out) {
  if (auto v = q.Find(key)) out = std::string(*v);
}

constexpr size_t kMaxFaceField = 255;
constexpr size_t kMaxPlateNumber = 50;
constexpr size_t kMaxPlateComment = 255;

}  // namespace

bool FileInfo::IsVideo() const { return In(VideoTypes(), MimeType); }
bool FileInfo::IsImage() const { return In(ImageTypes(), MimeType); }
bool FileInfo::IsPdf() const { return In(PdfTypes(), MimeType); }

void File::SetFileInfo(const model::FileInfo* info) {
  if (info == nullptr) return;
  FileInfoID = info->ID;
  FileInfo = *info;
}

std::string generateColumnsStrWithColumnsPrefix(std::string_view columnPrefix, std::string_view aliasPrefix) {
  static constexpr std::array<std::string_view, 16> kColumns{
      "id",        "key",   "create_time", "uploaded_size", "history_time", "history_user_id",
      "history_reason", "domain_id", "mime_type", "original_name", "part_index", "ready",
      "target_size", "user_id", "expire_time", "storage_limit_type"};
  std::string out;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) out += ",\n";
    out += fmt::format("{}{}{}{}\"", columnPrefix, kColumns[i], aliasPrefix, kColumns[i]);
  }
  return out;
}

const std::string& FileColumnsStr() {
  static const std::string s = generateColumnsStrWithColumnsPrefix("f.", " \"file_info.");
  return s;
}

Result<std::vector<std::string>> MimeTypesOfFileKinds(std::string_view kinds) {
  std::vector<std::string> out;
  if (kinds.empty()) return out;
  for (const auto& kind : text::Split(kinds, ',')) {
    const std::vector<std::string>* types = nullptr;
    if (kind == "video") types = &VideoTypes();
    else if (kind == "image") types = &ImageTypes();
    else if (kind == "pdf") types = &PdfTypes();
    if (types == nullptr) {
      static const Error& kUnknown = *new Error(NewError("unknown.field"));
      return Fail(kUnknown);
    }
    out.insert(out.end(), types->begin(), types->end());
  }
  return out;
}

Error ListMmExportFilesParameters::ParseAndValidateParams(const http::Request& r) {
  const auto& q = r.Query();
  if (auto err = BindInt64(q, "page[offset]", ListPageParamsImpl.OffsetInternal); err) return err;
  int64_t limit = ListPageParamsImpl.LimitInternal;
  if (auto err = BindInt64(q, "page[limit]", limit); err) return err;
  if (auto err = BindInt64(q, "domainId", DomainID); err) return err;
  BindString(q, "sort", FieldsToSortBy);
  BindString(q, "filter[fileType]", FilterFileType);
  BindString(q, "filter[name]", FilterName);
  BindString(q, "filter[createTime][start]", FilterCreateTimeStartStr);
  BindString(q, "filter[createTime][end]", FilterCreateTimeEndStr);

  auto page = util::ParsePageParamsFromContextOrDefault(r);
  ListPageParamsImpl.SetOffset(page.Offset());
  ListPageParamsImpl.SetLimit(page.Limit());

  auto id = util::GetPathInt64ParamEnsure(r, "domainId");
  if (!id) return id.error();
  domain_ = std::make_shared<model::Domain>();
  domain_->ID = *id;

  auto mimes = MimeTypesOfFileKinds(FilterFileType);
  if (!mimes) return mimes.error();
  mimeTypesFilter_ = std::move(*mimes);

  auto start = util::ParseTimeRFC3339(FilterCreateTimeStartStr);
  if (!start) return start.error();
  createTimeStart_ = *start;
  auto end = util::ParseTimeRFC3339(FilterCreateTimeEndStr);
  if (!end) return end.error();
  createTimeEnd_ = *end;

  FilterName = std::string(q.Get("filter[name]"));
  return {};
}

std::vector<std::string> ListMmExportFilesParameters::SortBy() const {
  if (FieldsToSortBy.empty()) return {};
  return text::Split(FieldsToSortBy, ',');
}

Error FaceMetaParams::Validate() const {
  if (Title && Title->size() > kMaxFaceField) return NewError("len of field [title] must be <= 255");
  if (Department && Department->size() > kMaxFaceField) return NewError("len of field [department] must be <= 255");
  if (Surname && Surname->size() > kMaxFaceField) return NewError("len of field [surname] must be <= 255");
  if (Gender && *Gender != GenderMale && *Gender != GenderFemale && *Gender != GenderUnknown) {
    return Errorf("bad gender value, must be in [{}, {}, {}]", GenderFemale, GenderMale, GenderUnknown);
  }
  return {};
}

void DomainFaceSynchronizationStatus::AddLocalZoneToVersionWithSaveOffset() {
  auto shifted = util::AddLocalZoneWithSaveOffset(DomainVersion);
  DomainVersion = shifted.T;
  DomainVersionZone = shifted.Zone;
}

Error AddNumberToLPRListParams::Validate() const {
  if (Number.empty() || Number.size() > kMaxPlateNumber) return NewError("number len should be at [1..50]");
  if (Comment && Comment->size() > kMaxPlateComment) {
    return NewError("comment in body should be at most 255 chars long");
  }
  return {};
}

}  // namespace zc::model

ZC_JSON_INSTANTIATE(zc::model::FileInfo);
ZC_JSON_INSTANTIATE(zc::model::File);
ZC_JSON_INSTANTIATE(zc::model::MmExportFile);
ZC_JSON_INSTANTIATE(zc::model::MmExportUnreadyFile);
ZC_JSON_INSTANTIATE(zc::model::FaceMetaParams);
ZC_JSON_INSTANTIATE(zc::model::DomainFaceSynchronizationStatus);
ZC_JSON_INSTANTIATE(zc::model::AddNumbersFromFileTask);
ZC_JSON_INSTANTIATE(zc::model::LPRNumber);
