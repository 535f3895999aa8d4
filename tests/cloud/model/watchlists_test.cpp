// JSON forms of the watch-list and backup records: the keys other programs read.
#include <gtest/gtest.h>

#include "cloud/model/backup/backup.h"
#include "cloud/model/listmoves.h"
#include "cloud/model/watchlists.h"

namespace zc::model {
namespace {

// Compares whole JSON texts, so key spelling, key order and the writing of nulls are all fixed
// here. No common naming rule can replace the literals: the owner is owner_id in one record and
// ownerId in another, and domainNodeID keeps its capitals beside faceListId.
TEST(WatchListRecords, JSONKeys) {
  const Time t = *Time::ParseRFC3339("2026-01-02T03:04:05Z");
  FaceListDescription fl{.ID = 1, .OwnerID = 2, .Name = "n", .Description = "d", .Score = 0.5, .VmsID = "v",
                         .ChangeTime = t, .HistoryTime = t};
  // File data sits in nested records but comes out flat: File.FileInfo.Key becomes fileKey and
  // CreationTime becomes createTime, while FileInfoID 9 has no place in the expected text. Fields
  // left unset here still appear, as null, 0 or an empty string.
  FaceDescription f;
  f.ID = 3;
  f.FaceListID = 1;
  f.FaceListVmsID = "v";
  f.Name = "a";
  f.Comment = "c";
  f.Age = 40;
  // Meta holds JSON that is already text, and it must come out as an object, not as a quoted
  // string.
  f.Meta.text = R"({"k":1})";
  f.VmsID = "fv";
  f.File.FileInfoID = 9;
  f.File.FileInfo.Key = "key";
  f.File.FileInfo.CreationTime = t;
  // HistoryTime is set so that its absence from the expected text proves something; an unset value
  // would prove less.
  FaceListDomainNodeBind fb{.ID = 4, .FaceListID = 1, .DomainNodeID = 5, .CreateTime = t, .HistoryTime = t};
  // Key is filled in, yet the expected text carries the previewLink and no key.
  FacePreview p{.VmsID = "fv", .Key = "key", .Name = "a", .Comment = "c", .PreviewLink = "http://x/p"};
  LPRList l{.ID = 6, .OwnerID = 2, .Name = "cars", .Description = "", .Score = 0.85, .VmsID = "lv",
            .ChangeTime = t, .ListSize = 12};
  LPRListDomainNodeBind lb{.ID = 7, .LPRListID = 6, .DomainNodeID = 5, .CreateTime = t};
  // An absent comment is written as null; the key itself does not disappear.
  NumberInfo ni{.VmsID = "nv", .Comment = std::nullopt};

  struct Row {
    std::string got, want;
  } rows[] = {
      {json::Marshal(fl), R"({"id":1,"owner_id":2,"name":"n","description":"d","score":0.5,"vms_id":"v"})"},
      {json::Marshal(f),
       R"({"id":3,"faceListId":1,"faceListVmsId":"v","name":"a","comment":"c","additionalComment":null,)"
       R"("gender":null,"title":null,"surname":null,"department":null,"meta":{"k":1},"age":40,"vms_id":"fv",)"
       R"("fileKey":"key","createTime":"2026-01-02T03:04:05Z","domainId":null,"size":0,"mimeType":"","name":"",)"
       R"("userId":null,"expiryTime":null})"},
      {json::Marshal(fb), R"({"id":4,"faceListId":1,"domainNodeID":5,"create_time":"2026-01-02T03:04:05Z"})"},
      {json::Marshal(p),
       R"({"vmsID":"fv","name":"a","comment":"c","additionalComment":null,"age":null,"gender":null,"title":null,)"
       R"("surname":null,"department":null,"previewLink":"http://x/p"})"},
      {json::Marshal(l),
       R"({"id":6,"ownerId":2,"name":"cars","description":"","score":0.85,"vmsId":"lv","listSize":12})"},
      {json::Marshal(lb), R"({"id":7,"lprListId":6,"domainNodeID":5,"create_time":"2026-01-02T03:04:05Z"})"},
      {json::Marshal(ni), R"({"vmsID":"nv","comment":null})"},
  };
  // A mismatch is reported without stopping, so one changed record does not hide the others.
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
}

// IsNeedKeep and IsManual start with a capital although the keys around them do not, and readers
// depend on that. IsManual is not set here and is still written as false.
TEST(BackupRecords, JSONKeys) {
  const Time t = *Time::ParseRFC3339("2026-01-02T03:04:05Z");
  backup::DomainBackup b{.ID = 1, .CreatorUserID = 2, .Title = "north", .CreateTime = t, .DomainID = 3,
                         .IsNeedKeep = true, .AffectedNodes = {"n1"}};
  // FileKey gets a recognisable value because the expected text leaves it out: the storage key
  // must not reach the reader.
  backup::NodeBackup n{.ID = 4, .DomainBackupID = 1, .NodeName = "n1", .FileKey = "secret-key", .CreatedUTC = t,
                       .HashMD5 = "h"};
  // With no Message given the key is written as null, as is backupId in the task below.
  backup::DomainBackupRestoreTask r{.ID = 5, .DomainID = 3, .BackupID = 1, .Status = "queue", .CreateTime = t,
                                    .RestoreNodes = {"n1"}};
  backup::DomainMakeBackupTask m{.ID = 6, .DomainID = 3, .Status = "done", .Message = "ok", .CreateTime = t};
  struct Row {
    std::string got, want;
  } rows[] = {
      {json::Marshal(b),
       R"({"id":1,"creatorUserId":2,"title":"north","createTime":"2026-01-02T03:04:05Z","domainId":3,)"
       R"("IsNeedKeep":true,"IsManual":false,"affectedNodes":["n1"]})"},
      {json::Marshal(n),
       R"({"id":4,"domainBackupId":1,"nodeName":"n1","createTime":"2026-01-02T03:04:05Z","hashMd5":"h"})"},
      {json::Marshal(r),
       R"({"id":5,"domainId":3,"backupId":1,"status":"queue","message":null,"createTime":"2026-01-02T03:04:05Z",)"
       R"("restoreNodes":["n1"]})"},
      {json::Marshal(m),
       R"({"id":6,"domainId":3,"status":"done","message":"ok","backupId":null,"createTime":"2026-01-02T03:04:05Z",)"
       R"("isManual":false})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
}

// A node moves from under A to under B: X reaches A only, Y reaches B only, Z their common
// ancestor, D is bound to the moved node itself (and reaches A's line too).
TEST(WatchListBindings, WhatANodesMoveChanges) {
  // The lists passed below are the moved node's own, then those of the old line, then those of the
  // new line.
  constexpr int64_t X = 1, Y = 2, Z = 3, D = 4;
  // Lost is the old line without what the new line or the node itself still gives: X, Z, D, X
  // minus Z, Y and D leaves X, reported once. Gained is the reverse, so Y, also once.
  auto moved = ListsChangedByNodeMove({D, D}, {X, Z, D, X}, {Z, Y, Y});
  EXPECT_EQ(moved.Lost, (std::vector<int64_t>{X}));
  EXPECT_EQ(moved.Gained, (std::vector<int64_t>{Y}));
  auto none = ListsChangedByNodeMove({}, {}, {});
  EXPECT_TRUE(none.Lost.empty() && none.Gained.empty());
  // Duplicates go and the order of first appearance stays: 5, 3, 5, 1, 3 becomes 5, 3, 1, not a
  // sorted list.
  EXPECT_EQ(UniqueListIDs({5, 3, 5, 1, 3}), (std::vector<int64_t>{5, 3, 1}));
}

}  // namespace
}  // namespace zc::model
