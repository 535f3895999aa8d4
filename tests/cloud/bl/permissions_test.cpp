// The twelve permission enumerations of the security schema: their value names are the vocabulary
// of VMS role permissions in access control and are stored as text in role nodes, so every name,
// number, declaration order and place in its file is pinned here in full.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "cloud/bl/schema.h"
#include "tolvane/bl/security/GlobalPermissions.pb.h"
#include "tolvane/bl/security/ObjectsPermissions.pb.h"

namespace {

// One expected enumeration. The values stand in declaration order, because the test compares them
// by position and not by number.
struct PermissionEnum {
  // Short name only; the test puts "tolvane.bl.security." in front of it for the lookup.
  std::string name;
  std::string file;
  // Doubles as the expected index path: a top-level enumeration has a path of one step, so index 3
  // must give {3}. The rows of the table need not follow this number.
  int index;  // position among the top-level enumerations of the file
  std::vector<std::pair<std::string, int>> values;
};

// The table is a function-local static, so it is built once on the first call and handed out by
// reference; callers may keep references to its rows.
const std::vector<PermissionEnum>& PermissionEnums() {
  static const std::vector<PermissionEnum> table = {
    {"EUnrestrictedAccess", "tolvane/bl/security/GlobalPermissions.proto", 3, {{"UNRESTRICTED_ACCESS_UNSPECIFIED", 0}, {"UNRESTRICTED_ACCESS_NO", 10}, {"UNRESTRICTED_ACCESS_YES", 20}}},
    {"EMapAccess", "tolvane/bl/security/GlobalPermissions.proto", 0, {{"MAP_ACCESS_UNSPECIFIED", 0}, {"MAP_ACCESS_FORBID", 10}, {"MAP_ACCESS_VIEW_ONLY", 20}, {"MAP_ACCESS_VIEW_SCALE", 30}, {"MAP_ACCESS_FULL", 40}}},
    {"EFeatureAccess", "tolvane/bl/security/GlobalPermissions.proto", 1, {{"FEATURE_ACCESS_FORBID_ALL", 0}, {"FEATURE_ACCESS_DEVICES_SETUP", 1}, {"FEATURE_ACCESS_ARCHIVES_SETUP", 2}, {"FEATURE_ACCESS_DETECTORS_SETUP", 3}, {"FEATURE_ACCESS_USERS_RIGHTS_SETUP", 4}, {"FEATURE_ACCESS_CHANGING_LAYOUTS", 5}, {"FEATURE_ACCESS_EXPORT", 6}, {"FEATURE_ACCESS_LAYOUTS_TAB", 7}, {"FEATURE_ACCESS_SETTINGS_SETUP", 8}, {"FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", 9}, {"FEATURE_ACCESS_SYSTEM_JOURNAL", 10}, {"FEATURE_ACCESS_DOMAIN_MANAGING_OPS", 11}, {"FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", 12}, {"FEATURE_ACCESS_SEARCH", 13}, {"FEATURE_ACCESS_EDIT_PTZ_PRESETS", 14}, {"FEATURE_ACCESS_PROGRAMMING_SETUP", 15}, {"FEATURE_ACCESS_WEB_UI_LOGIN", 16}, {"FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA", 18}, {"FEATURE_ACCESS_ALLOW_SHOW_TITLES", 19}, {"FEATURE_ACCESS_SHOW_ERROR_MESSAGES", 20}, {"FEATURE_ACCESS_IS_GUARD_ROLE", 21}, {"FEATURE_ACCESS_ALLOW_DELETE_RECORDS", 22}, {"FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE", 23}, {"FEATURE_ACCESS_ALLOW_SHOW_FACES_IN_LIVE", 24}, {"FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", 25}, {"FEATURE_ACCESS_REALTIME_RECOGNITION_SETUP", 26}, {"FEATURE_ACCESS_CONFIDENTIAL_BOOKMARKS", 27}, {"FEATURE_ACCESS_GROUP_PANEL", 28}, {"FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL", 29}}},
    {"EAlertAccess", "tolvane/bl/security/GlobalPermissions.proto", 2, {{"ALERT_ACCESS_UNSPECIFIED", 0}, {"ALERT_ACCESS_FORBID", 10}, {"ALERT_ACCESS_VIEW_ONLY", 20}, {"ALERT_ACCESS_FULL", 30}}},
    {"EBookmarkAccess", "tolvane/bl/security/GlobalPermissions.proto", 4, {{"BOOKMARK_ACCESS_UNSPECIFIED", 0}, {"BOOKMARK_ACCESS_NO", 10}, {"BOOKMARK_ACCESS_CREATE", 20}, {"BOOKMARK_ACCESS_CREATE_PROTECT", 30}, {"BOOKMARK_ACCESS_CREATE_PROTECT_EDIT_DELETE", 40}}},
    {"EUserRightsSetupAccess", "tolvane/bl/security/GlobalPermissions.proto", 5, {{"USER_RIGHTS_SETUP_ACCESS_UNSPECIFIED", 0}, {"USER_RIGHTS_SETUP_ACCESS_NO", 10}, {"USER_RIGHTS_SETUP_ACCESS_DEVICES_RIGHTS_ONLY", 20}, {"USER_RIGHTS_SETUP_ACCESS_ALL", 30}}},
    {"ECameraAccess", "tolvane/bl/security/ObjectsPermissions.proto", 0, {{"CAMERA_ACCESS_UNSPECIFIED", 0}, {"CAMERA_ACCESS_FORBID", 10}, {"CAMERA_ACCESS_ONLY_ARCHIVE", 15}, {"CAMERA_ACCESS_MONITORING_ON_PROTECTION", 20}, {"CAMERA_ACCESS_MONITORING", 30}, {"CAMERA_ACCESS_ARCHIVE", 40}, {"CAMERA_ACCESS_MONITORING_ARCHIVE_MANAGE", 50}, {"CAMERA_ACCESS_FULL", 60}}},
    {"EMicrophoneAccess", "tolvane/bl/security/ObjectsPermissions.proto", 1, {{"MICROPHONE_ACCESS_UNSPECIFIED", 0}, {"MICROPHONE_ACCESS_FORBID", 10}, {"MICROPHONE_ACCESS_MONITORING", 20}, {"MICROPHONE_ACCESS_FULL", 30}}},
    {"ETelemetryPriority", "tolvane/bl/security/ObjectsPermissions.proto", 2, {{"TELEMETRY_PRIORITY_UNSPECIFIED", 0}, {"TELEMETRY_PRIORITY_HIGHEST", 100}, {"TELEMETRY_PRIORITY_HIGH", 200}, {"TELEMETRY_PRIORITY_NORMAL", 300}, {"TELEMETRY_PRIORITY_LOW", 400}, {"TELEMETRY_PRIORITY_LOWEST", 500}, {"TELEMETRY_PRIORITY_NO_ACCESS", 1000}}},
    {"EArchiveAccess", "tolvane/bl/security/ObjectsPermissions.proto", 3, {{"ARCHIVE_ACCESS_UNSPECIFIED", 0}, {"ARCHIVE_ACCESS_FORBID", 10}, {"ARCHIVE_ACCESS_FULL", 20}}},
    {"EVideowallAccess", "tolvane/bl/security/ObjectsPermissions.proto", 5, {{"VIDEOWALL_ACCESS_UNSPECIFIED", 0}, {"VIDEOWALL_ACCESS_FORBID", 10}, {"VIDEOWALL_ACCESS_FULL", 20}}},
    {"EMacrosAccess", "tolvane/bl/security/ObjectsPermissions.proto", 6, {{"MACROS_ACCESS_UNSPECIFIED", 0}, {"MACROS_ACCESS_FORBID", 10}, {"MACROS_ACCESS_FULL", 1000}}},
  };
  return table;
}

// Walks the table and checks each row against the linked descriptors and against the schema
// helpers, so a renamed, renumbered, reordered or moved value fails under the name of its
// enumeration.
TEST(PermissionEnums, NamesNumbersAndOrderAreExactlyTheCatalogue) {
  // The result converts to true on failure, hence the negated check.
  ASSERT_FALSE(zc::bl::RegisterSchema());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Keeps the loop below honest: a row lost from the table would otherwise just mean one
  // enumeration fewer is checked.
  ASSERT_EQ(PermissionEnums().size(), 12u);
  for (const auto& want : PermissionEnums()) {
    SCOPED_TRACE(want.name);
    // The pool returns null for an unknown name, so the next check has to stop the test before e
    // is used.
    const auto* e = pool->FindEnumTypeByName("tolvane.bl.security." + want.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->file()->name(), want.file);
    EXPECT_EQ(e->index(), want.index);
    // index() counts among siblings of the same parent. It is a position in the file only when
    // there is no enclosing message.
    EXPECT_EQ(e->containing_type(), nullptr);
    // Has to stop the test on a mismatch: the loop runs to the schema's count and indexes
    // want.values with it, so one extra value in the schema would read past the end of the row.
    ASSERT_EQ(e->value_count(), static_cast<int>(want.values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      // value(i) follows declaration order, so swapping two values in the schema fails here even
      // when their names and numbers stay the same.
      EXPECT_EQ(e->value(i)->name(), want.values[i].first);
      EXPECT_EQ(e->value(i)->number(), want.values[i].second);
      // Text form both ways.
      EXPECT_EQ(zc::bl::EnumName(e->full_name(), want.values[i].second), want.values[i].first);
      EXPECT_EQ(zc::bl::EnumNumber(e->full_name(), want.values[i].first).value(), want.values[i].second);
    }
    // The path for a top-level enumeration is its index alone, for example {0} for EMapAccess and
    // {3} for EUnrestrictedAccess.
    auto path = zc::bl::DescriptorOf(e->full_name());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->path, std::vector<int>{want.index});
  }
}

// Covers what a plain name table does not show: a hole in the numbering, the deprecation mark, and
// what the text conversions do with numbers and names they do not know.
TEST(PermissionEnums, FeatureAccessGapsDeprecationAndUnlistedNumbers) {
  const auto* e = tolvane::bl::security::EFeatureAccess_descriptor();
  // The numbers run from 0 to 29, which would be thirty values; 17 is not declared, which leaves
  // 29.
  EXPECT_EQ(e->value_count(), 29);
  EXPECT_EQ(e->FindValueByNumber(17), nullptr);
  // The comparison works both ways: number 4 must carry the deprecated option, and a mark on
  // another value fails as well.
  for (int i = 0; i < e->value_count(); ++i)
    EXPECT_EQ(e->value(i)->options().deprecated(), e->value(i)->number() == 4) << e->value(i)->name();
  // 0 is a real feature, not an unspecified value.
  EXPECT_EQ(zc::bl::EnumName("tolvane.bl.security.EFeatureAccess", 0), "FEATURE_ACCESS_FORBID_ALL");
  // A number without a name is not an error; it comes back as decimal text.
  EXPECT_EQ(zc::bl::EnumName("tolvane.bl.security.EFeatureAccess", 17), "17");
  // 30 has a name in other enumerations, such as EMicrophoneAccess, but EMacrosAccess goes from 10
  // straight to 1000. The lookup must stay within the enumeration it was given.
  EXPECT_EQ(zc::bl::EnumName("tolvane.bl.security.EMacrosAccess", 30), "30");
  EXPECT_EQ(zc::bl::EnumName("tolvane.bl.security.EMacrosAccess", 1000), "MACROS_ACCESS_FULL");
  // Negative numbers take the same path and keep their sign.
  EXPECT_EQ(zc::bl::EnumName("tolvane.bl.security.ECameraAccess", -5), "-5");
  // Names match by exact case: MAP_ACCESS_FULL is 40, its lower-case spelling is not found.
  EXPECT_FALSE(zc::bl::EnumNumber("tolvane.bl.security.EMapAccess", "map_access_full").has_value());
  // An unknown enumeration gives an empty result too, just like an unknown value name.
  EXPECT_FALSE(zc::bl::EnumNumber("tolvane.bl.security.ENoSuch", "X").has_value());
}

// Ties the enumerations to the message that carries them: each listed field number must have the
// right enumeration type, and only the feature field may be a list.
TEST(PermissionEnums, GlobalPermissionsFieldsUseThem) {
  const auto* d = tolvane::bl::security::GlobalPermissions::descriptor();
  // Field number and short type name. Fields are found by number, so the order of the rows does
  // not matter. Fields of the message that are not listed here, such as 16, 18 and 19, are not
  // looked at.
  const std::vector<std::pair<int, std::string>> fields = {
      {1, "EUnrestrictedAccess"}, {3, "EMapAccess"},        {4, "EFeatureAccess"},
      {5, "EAlertAccess"},        {6, "EBookmarkAccess"},   {7, "EUserRightsSetupAccess"},
      {10, "ECameraAccess"},      {11, "EMicrophoneAccess"}, {15, "ETelemetryPriority"},
      {13, "EArchiveAccess"},     {14, "EVideowallAccess"}, {17, "EMacrosAccess"}};
  for (const auto& [num, type] : fields) {
    const auto* f = d->FindFieldByNumber(num);
    ASSERT_NE(f, nullptr) << num;
    // Must come before enum_type(), which is null for a field of another kind.
    ASSERT_EQ(f->type(), google::protobuf::FieldDescriptor::TYPE_ENUM) << num;
    EXPECT_EQ(f->enum_type()->name(), type) << num;
    // Field 4 holds a list of features, so a role can have several at once; the other listed
    // fields hold a single level.
    EXPECT_EQ(f->is_repeated(), num == 4) << num;
  }
}

}  // namespace
