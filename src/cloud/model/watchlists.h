// Face and plate watch lists: the lists, their entries (face photos and plate numbers) and their
// bindings to nodes of the domain tree, with their JSON and column forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/file.h"
#include "cloud/util/paging.h"
#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::model {

// A face list; its owner is a user.
struct FaceListDescription {
  int64_t ID = 0;                    // "id", id
  int64_t OwnerID = 0;               // "owner_id", owner_id
  std::string Name;                  // "name", name
  std::string Description;           // "description", description
  std::optional<double> Score;       // "score", score
  std::string VmsID;                 // "vms_id", vms_id
  Time ChangeTime{};                 // -, change_time
  std::optional<Time> HistoryTime;   // -, history_time
};

// One face photo of a list with its descriptive fields; File is the photo's file record.
struct FaceDescription {
  int64_t ID = 0;                                 // "id"
  int64_t FaceListID = 0;                         // "faceListId"
  std::string FaceListVmsID;                      // "faceListVmsId"
  Time ChangeTime{};                              // -
  std::string Name;                               // "name"
  std::string Comment;                            // "comment"
  std::optional<std::string> AdditionalComment;   // "additionalComment"
  std::optional<int64_t> Age;                     // "age"
  std::optional<std::string> Gender;              // "gender"
  std::optional<std::string> Title;               // "title"
  std::optional<std::string> Surname;             // "surname"
  std::optional<std::string> Department;          // "department"
  json::RawMessage Meta;                          // "meta": older free-form attributes (NULL: empty)
  std::string VmsID;                              // "vms_id"
  model::File File;                               // embedded: file_info_id and the file record
};

struct FaceListDomainNodeBind {
  int64_t ID = 0;                   // "id"
  int64_t FaceListID = 0;           // "faceListId"
  int64_t DomainNodeID = 0;         // "domainNodeID"
  Time CreateTime{};                // "create_time"
  std::optional<Time> HistoryTime;  // -
};

// What a face's preview shows; PreviewLink is filled by the caller.
struct FacePreview {
  std::string VmsID;                              // "vmsID", vms_id
  std::string Key;                                // -, the file record's key
  std::string Name;                               // "name"
  std::string Comment;                            // "comment"
  std::optional<std::string> AdditionalComment;   // "additionalComment"
  std::optional<int64_t> Age;                     // "age"
  std::optional<std::string> Gender;              // "gender"
  std::optional<std::string> Title;               // "title"
  std::optional<std::string> Surname;             // "surname"
  std::optional<std::string> Department;          // "department"
  std::string PreviewLink;                        // "previewLink"
};

// The query of one page of a list's faces.
struct FacesListParams : util::ListPageParams {
  util::ListPageParamsImpl PageParams;
  std::string MetaFilter;           // substring of name, comment, surname, ...; empty: every face
  std::vector<std::string> SortBy;  // only the first key counts

  int64_t Limit() const override { return PageParams.Limit(); }
  int64_t Offset() const override { return PageParams.Offset(); }
  void SetLimit(int64_t limit) override { PageParams.SetLimit(limit); }
  void SetOffset(int64_t offset) override { PageParams.SetOffset(offset); }
};

// A plate list; its owner is a user.
struct LPRList {
  int64_t ID = 0;                   // "id", id
  int64_t OwnerID = 0;              // "ownerId", owner_id
  std::string Name;                 // "name", name
  std::string Description;          // "description", description
  double Score = 0;                 // "score", score
  std::string VmsID;                // "vmsId", vms_id
  Time ChangeTime{};                // -, change_time
  std::optional<Time> HistoryTime;  // -, history_time
  uint64_t ListSize = 0;            // "listSize", list_size: filled by the list pages only
};

struct LPRListDomainNodeBind {
  int64_t ID = 0;                   // "id"
  int64_t LPRListID = 0;            // "lprListId"
  int64_t DomainNodeID = 0;         // "domainNodeID"
  Time CreateTime{};                // "create_time"
  std::optional<Time> HistoryTime;  // -
};

struct NumberInfo {
  std::string VmsID;                    // "vmsID", vms_id
  std::optional<std::string> Comment;   // "comment", comment
};

// The two texts of a number search: Number is compared with the upper-cased plate text,
// Comment with the lower-cased comment.
struct LPRFilter {
  std::string Number;
  std::string Comment;
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::FaceListDescription> {
  using T = zc::model::FaceListDescription;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("owner_id", &T::OwnerID), Field("name", &T::Name),
                      Field("description", &T::Description), Field("score", &T::Score), Field("vms_id", &T::VmsID));
};
template <>
struct zc::json::Describe<zc::model::FaceDescription> {
  using T = zc::model::FaceDescription;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("faceListId", &T::FaceListID), Field("faceListVmsId", &T::FaceListVmsID),
      Field("name", &T::Name), Field("comment", &T::Comment), Field("additionalComment", &T::AdditionalComment),
      Field("gender", &T::Gender), Field("title", &T::Title), Field("surname", &T::Surname),
      Field("department", &T::Department), Field("meta", &T::Meta), Field("age", &T::Age),
      Field("vms_id", &T::VmsID), Embed(&T::File));
};
template <>
struct zc::json::Describe<zc::model::FaceListDomainNodeBind> {
  using T = zc::model::FaceListDomainNodeBind;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("faceListId", &T::FaceListID),
                      Field("domainNodeID", &T::DomainNodeID), Field("create_time", &T::CreateTime));
};
template <>
struct zc::json::Describe<zc::model::FacePreview> {
  using T = zc::model::FacePreview;
  static constexpr auto fields = zc::Fields(
      Field("vmsID", &T::VmsID), Field("name", &T::Name), Field("comment", &T::Comment),
      Field("additionalComment", &T::AdditionalComment), Field("age", &T::Age), Field("gender", &T::Gender),
      Field("title", &T::Title), Field("surname", &T::Surname), Field("department", &T::Department),
      Field("previewLink", &T::PreviewLink));
};
template <>
struct zc::json::Describe<zc::model::LPRList> {
  using T = zc::model::LPRList;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("ownerId", &T::OwnerID), Field("name", &T::Name),
      Field("description", &T::Description), Field("score", &T::Score), Field("vmsId", &T::VmsID),
      Field("listSize", &T::ListSize));
};
template <>
struct zc::json::Describe<zc::model::LPRListDomainNodeBind> {
  using T = zc::model::LPRListDomainNodeBind;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("lprListId", &T::LPRListID),
                      Field("domainNodeID", &T::DomainNodeID), Field("create_time", &T::CreateTime));
};
template <>
struct zc::json::Describe<zc::model::NumberInfo> {
  using T = zc::model::NumberInfo;
  static constexpr auto fields = zc::Fields(Field("vmsID", &T::VmsID), Field("comment", &T::Comment));
};

template <>
struct zc::pg::Columns<zc::model::FaceListDescription> {
  using T = zc::model::FaceListDescription;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("owner_id", &T::OwnerID), Col("name", &T::Name), Col("description", &T::Description),
      Col("score", &T::Score), Col("vms_id", &T::VmsID), Col("change_time", &T::ChangeTime),
      Col("history_time", &T::HistoryTime));
};
// A face row with its photo's file record: file_info_id and the columns aliased "file_info.*".
template <>
struct zc::pg::Columns<zc::model::FaceDescription> {
  using T = zc::model::FaceDescription;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("face_list_id", &T::FaceListID), Col("face_list_vms_id", &T::FaceListVmsID),
      Col("change_time", &T::ChangeTime), Col("name", &T::Name), Col("comment", &T::Comment),
      Col("additional_comment", &T::AdditionalComment), Col("age", &T::Age), Col("gender", &T::Gender),
      Col("title", &T::Title), Col("surname", &T::Surname), Col("department", &T::Department),
      Col("meta", &T::Meta), Col("vms_id", &T::VmsID), Nested("", &T::File));
};
template <>
struct zc::pg::Columns<zc::model::FaceListDomainNodeBind> {
  using T = zc::model::FaceListDomainNodeBind;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("face_list_id", &T::FaceListID),
                      Col("domain_node_id", &T::DomainNodeID), Col("create_time", &T::CreateTime),
                      Col("history_time", &T::HistoryTime));
};
template <>
struct zc::pg::Columns<zc::model::FacePreview> {
  using T = zc::model::FacePreview;
  static constexpr auto fields = zc::Fields(
      Col("vms_id", &T::VmsID), Col("key", &T::Key), Col("name", &T::Name), Col("comment", &T::Comment),
      Col("additional_comment", &T::AdditionalComment), Col("age", &T::Age), Col("gender", &T::Gender),
      Col("title", &T::Title), Col("surname", &T::Surname), Col("department", &T::Department));
};
template <>
struct zc::pg::Columns<zc::model::LPRList> {
  using T = zc::model::LPRList;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("owner_id", &T::OwnerID), Col("name", &T::Name), Col("description", &T::Description),
      Col("score", &T::Score), Col("vms_id", &T::VmsID), Col("change_time", &T::ChangeTime),
      Col("history_time", &T::HistoryTime), Col("list_size", &T::ListSize));
};
template <>
struct zc::pg::Columns<zc::model::LPRListDomainNodeBind> {
  using T = zc::model::LPRListDomainNodeBind;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("lpr_list_id", &T::LPRListID), Col("domain_node_id", &T::DomainNodeID),
                      Col("create_time", &T::CreateTime), Col("history_time", &T::HistoryTime));
};
template <>
struct zc::pg::Columns<zc::model::NumberInfo> {
  using T = zc::model::NumberInfo;
  static constexpr auto fields = zc::Fields(Col("vms_id", &T::VmsID), Col("comment", &T::Comment));
};
