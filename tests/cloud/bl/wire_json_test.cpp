// Golden wire bytes and JSON texts of the VMS API schema: what VMS servers and their JSON bridge
// read and write, byte for byte.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include "bl_test_util.h"
#include "cloud/bl/schema.h"
#include "tolvane/bl/config/Property.pb.h"
#include "tolvane/bl/events/Notification.pb.h"
#include "tolvane/bl/primitive/Primitives.pb.h"
#include "tolvane/bl/security/EventPermissions.pb.h"
#include "tolvane/bl/security/GlobalPermissions.pb.h"
#include "tolvane/bl/security/ObjectPermissionsInfo.pb.h"
#include "tolvane/bl/security/SecurityService.pb.h"

namespace {

namespace pb = google::protobuf;
using namespace zc::bl::testing;

// Each row gives a message type's full name, a JSON text to fill it from and the expected wire
// bytes in hex. A tag is the field number times 8 plus the wire type, and varints carry seven bits
// a byte, low group first. So 08904e is tag 8 (field 1, varint) with 0x10 + 0x4e * 128 = 10000,
// and faf00401 78 is tag 79994 = 9999 * 8 + 2, then length 1 and "x".
TEST(SchemaWire, GoldenBytes) {
  // An empty expected string means that nothing is written, which depends on the field's presence
  // and not only on its value. The same empty jpegImage gives 4a00 in FindSimilarObjectsRequest,
  // where the field has presence, and no bytes in FindStrangersByObjectsRequest, where it has
  // none. Repeated enumerations are packed: 4a0300e807 is field 9, three bytes long, holding 0 and
  // 0x68 + 7 * 128 = 1000. Moving a field into or out of a oneof therefore changes these bytes
  // even when its number and type stay.
  const std::vector<WireCase> cases = {
      // Messages without fields and messages at their zero values write nothing.
      {"tolvane.bl.security.ListConfigRequest", "{}", ""},
      {"tolvane.bl.auth.RenewSessionRequest", "{}", ""},
      {"tolvane.bl.errors.DetectorError", R"({"error":"NOT_ERROR"})", ""},
      {"tolvane.bl.primitive.Temperature", R"({"value":0,"unit":"CELSIUS"})", ""},
      {"tolvane.bl.events.CameraArmStateEvent", R"({"state":"CS_Disarm"})", ""},
      {"tolvane.bl.events.SItemStatus", R"({"status":"S_Added"})", ""},
      {"tolvane.bl.reroz.BindResponse", R"({"result":"DR_OK"})", ""},
      {"tolvane.bl.logic.MacroConfigEvent", R"({"incident":"UNSPECIFIED"})", ""},
      // Enumerations, including two-byte varints.
      {"tolvane.bl.errors.DetectorError", R"({"error":"UNKNOWN"})", "08904e"},
      {"tolvane.bl.auth.AuthenticateResponseEx", R"({"errorCode":"AUTHENTICATE_CODE_WRONG_CREDENTIALS"})", "a00102"},
      {"tolvane.bl.auth.CloseSessionResponse", R"({"errorCode":"IP_BLOCKED"})", "7814"},
      {"tolvane.bl.events.CameraChangedEvent", R"({"action":"ADDED"})", "1801"},
      {"tolvane.bl.events.ComponentChangedEvent", R"({"action":"ADDED"})", "1001"},
      {"tolvane.bl.reroz.BindResponse", R"({"result":"DR_ALREADY"})", "0801"},
      {"tolvane.bl.groups.ListGroupsRequest", R"({"view":"VIEW_MODE_TREE"})", "0801"},
      {"tolvane.bl.events.DetectorEvent", R"({"detectorsGroup":["DG_UNSPECIFIED","DG_NO_DETECTOR"]})", "4a0300e807"},
      // int64 -1 is a ten-byte varint.
      {"tolvane.bl.reroz.BindingData", R"({"domainId":"-1"})", "10ffffffffffffffffff01"},
      // Field numbers above 15 take two-byte keys; 9999 takes three.
      {"tolvane.bl.security.LDAPServer", R"({"loginAttribute":"x"})", "faf0040178"},
      {"tolvane.bl.events.Event", R"({"eventName":"e"})", "a2010165"},
      {"tolvane.bl.events.FieldFilter", R"({"valueString":""})", "a20100"},
      {"tolvane.bl.events.CacheableEvent", R"({"id":"a"})", "220161"},
      {"tolvane.bl.events.RenewCachedEvent", R"({"id":"a"})", "1a0161"},
      {"tolvane.bl.events.WithdrawCachedEvent", R"({"id":"a"})", "120161"},
      // A set oneof member is written at its zero value; an empty message member is a choice.
      {"tolvane.bl.security.ObjectPermission", R"({"cameraAccess":"CAMERA_ACCESS_UNSPECIFIED"})", "1000"},
      {"tolvane.bl.events.Details", R"({"ordinary":{}})", "0a00"},
      {"tolvane.bl.events.FindSimilarObjectsRequest", R"({"jpegImage":""})", "4a00"},
      {"tolvane.bl.events.FindStrangersByObjectsRequest", R"({"jpegImage":""})", ""},
      {"tolvane.bl.events.FindContactsRequest", R"({"jpegImage":""})", "aa0100"},
      {"tolvane.bl.logic.MacroRule", R"({"abort":{}})", "4a00"},
      {"tolvane.bl.logic.MacroMode", R"({"common":{}})", "2200"},
      {"tolvane.bl.config.Property", R"({"valueInt32":0})", "a80100"},
      // Wrappers holding their zero value are present, written as empty messages.
      {"tolvane.bl.security.GlobalRestrictions", R"({"forceUsernameWatermarking":false})", "0a00"},
      {"tolvane.bl.security.PasswordPolicy", R"({"allowRememberMeFeature":false})", "5a00"},
      {"tolvane.bl.primitive.Color", R"({"alpha":0})", "2200"},
      {"tolvane.bl.security.ArchiveViewRestrictions", R"({"depthHours":"0"})", "0a00"},
      {"tolvane.bl.events.DetectorEvent.AutoRecognitionResultEx", R"({"vehicleClass":{}})", "2a00"},
      {"tolvane.bl.events.VehicleSearchFilter", R"({"speedFromKmph":{}})", "3a00"},
      {"tolvane.bl.events.ReadEventsResponse", R"({"nextOffset":"0"})", "1a00"},
      {"tolvane.bl.config.ModelTraits", R"({"defaultPort":0})", "2a00"},
      {"tolvane.bl.logic.ReplicationAction", R"({"preventionMs":0})", "3a00"},
      // Written in field-number order, whatever the declaration order.
      {"tolvane.bl.security.GlobalPermissions", R"({"restrictions":{},"alertAccess":"ALERT_ACCESS_FULL"})",
       "281e9a0100"},
      {"tolvane.bl.security.ObjectsPermissions", R"({"acfaAccess":{"a":"ACFA_ACCESS_VIEW"},"videowallAccess":{"v":"VIDEOWALL_ACCESS_FULL"}})",
       "2a050a01761014" "32050a01611014"},
      // Unlisted enumeration numbers pass unchanged.
      {"tolvane.bl.security.GlobalPermissions", R"({"featureAccess":["FEATURE_ACCESS_DEVICES_SETUP",17]})",
       "22020111"},
      {"tolvane.bl.primitive.Font", R"({"style":3})", "2003"},
      // Declared names are accepted as well as JSON names.
      {"tolvane.bl.security.GlobalPermissions", R"({"default_macros_access":1000})", "8801e807"},
  };
  CheckWireCases(cases);
}

// Each row gives a type, the JSON read and the JSON expected back. The two differ where the reader
// accepts more forms than the writer produces: numbers for enumerations, declared names for
// fields, and bare numbers for 64-bit integers.
TEST(SchemaJson, GoldenTexts) {
  // 64-bit integers come out as strings, since many JSON readers hold numbers as doubles and would
  // round 18446744073709551615. A listed enumeration number becomes its name (1000 turns into
  // MACROS_ACCESS_FULL), while 17 has no name in featureAccess and stays a number. Zero values of
  // fields without presence are dropped, so a Duration of 0 seconds gives {}, but a wrapper or
  // oneof member at zero is kept, as depthHours "0" shows.
  const std::vector<JsonCase> cases = {
      {"tolvane.bl.security.ListConfigRequest", "{}", "{}"},
      {"tolvane.bl.security.Limit", R"({"type":"VIDEO_CHANNELS_ON_LAYOUT","value":7})",
       R"({"type":"VIDEO_CHANNELS_ON_LAYOUT","value":"7"})"},
      {"tolvane.bl.security.GlobalPermissions", R"({"defaultMacrosAccess":1000})",
       R"({"defaultMacrosAccess":"MACROS_ACCESS_FULL"})"},
      {"tolvane.bl.security.GlobalPermissions", R"({"default_macros_access":"MACROS_ACCESS_FULL"})",
       R"({"defaultMacrosAccess":"MACROS_ACCESS_FULL"})"},
      {"tolvane.bl.security.GlobalPermissions", R"({"featureAccess":[1,17]})",
       R"({"featureAccess":["FEATURE_ACCESS_DEVICES_SETUP",17]})"},
      {"tolvane.bl.security.GlobalRestrictions", R"({"forceUsernameWatermarking":false})",
       R"({"forceUsernameWatermarking":false})"},
      {"tolvane.bl.security.ArchiveViewRestrictions", R"({"depthHours":0})", R"({"depthHours":"0"})"},
      {"tolvane.bl.security.ObjectPermission", R"({"cameraAccess":0})",
       R"({"cameraAccess":"CAMERA_ACCESS_UNSPECIFIED"})"},
      {"tolvane.bl.events.Details", R"({"ordinary":{}})", R"({"ordinary":{}})"},
      {"tolvane.bl.events.CounterEvent", R"({"increase":5})", R"({"increase":"5"})"},
      {"tolvane.bl.events.SItemStatus", R"({"item_name":"a","change_set":"b","status":"S_Added"})",
       R"({"itemName":"a","changeSet":"b"})"},
      {"tolvane.bl.primitive.CalibrationPoint", R"({"decartPoint":{"x":1.5}})", R"({"decartPoint":{"x":1.5}})"},
      {"tolvane.bl.primitive.LineStringWithNormal", R"({"normalDirection":"Right"})", R"({"normalDirection":"Right"})"},
      {"tolvane.bl.primitive.LineStringWithNormal", R"({"normalDirection":"Left"})", "{}"},
      {"tolvane.bl.config.Property", R"({"valueString":""})", R"({"valueString":""})"},
      {"tolvane.bl.config.Property", R"({"valueUint64":"18446744073709551615"})",
       R"({"valueUint64":"18446744073709551615"})"},
      {"tolvane.bl.config.ListUnitsRequest", R"({"unit_uids":["u"]})", R"({"unitUids":["u"]})"},
      {"tolvane.bl.logic.MacroConfig", R"({"rules":{"-2":{"path":"p"}}})", R"({"rules":{"-2":{"path":"p"}}})"},
      {"tolvane.bl.logic.WebQueryAction", R"({"Host":"h","Port":80,"method":"QM_GET"})",
       R"({"method":"QM_GET","Host":"h","Port":80})"},
      {"tolvane.bl.logic.ReplicationAction", R"({"preventionMs":0})", R"({"preventionMs":0})"},
      {"tolvane.bl.logic.Duration", R"({"seconds":0})", "{}"},
      {"tolvane.bl.logic.Duration", R"({"seconds":"90"})", R"({"seconds":"90"})"},
      {"tolvane.bl.events.DiagnosticAlertEvent", R"({"timestamp":"2024-01-02T03:04:05.500Z"})",
       R"({"timestamp":"2024-01-02T03:04:05.500Z"})"},
  };
  CheckJsonCases(cases);
}

TEST(SchemaJson, BadInputFailsWithAnError) {
  // In order: an unknown field, an unknown enumeration name, an object where an enumeration
  // belongs, letters for an integer, a text that is cut off, and two alternatives of Details at
  // once. The last is stricter than the wire format, where a later oneof member replaces an
  // earlier one.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"tolvane.bl.security.GlobalPermissions", R"({"noSuchField":1})"},
      {"tolvane.bl.security.GlobalPermissions", R"({"mapsAccess":"NOT_A_VALUE"})"},
      {"tolvane.bl.security.GlobalPermissions", R"({"mapsAccess":{}})"},
      {"tolvane.bl.security.Limit", R"({"value":"abc"})"},
      {"tolvane.bl.security.Limit", R"({"value":)"},
      {"tolvane.bl.events.Details", R"({"ordinary":{},"renew":{}})"},
  };
  for (const auto& [type, json] : bad) {
    // A new message for each row, so that nothing a failed parse left behind can affect the next
    // one.
    auto m = NewByName(type);
    // FromJSON's result is true when there is an error, so EXPECT_TRUE here demands a failure.
    // Decode follows the same convention, whereas JSONToWire, WireToJSON and ToJSON return a value
    // that is missing on failure.
    EXPECT_TRUE(zc::bl::FromJSON(json, m.get())) << type << " " << json;
  }
  // By type name, for code that holds no generated type.
  auto wire = zc::bl::JSONToWire("tolvane.bl.auth.CloseSessionResponse", R"({"errorCode":"IP_BLOCKED"})");
  ASSERT_TRUE(wire.has_value());
  // 0x78 is 15 * 8 + 0, field 15 as a varint, and 0x14 is 20, the number of IP_BLOCKED.
  EXPECT_EQ(Hex(*wire), "7814");
  // With proto_names the output uses the declared name error_code instead of the JSON name
  // errorCode.
  auto json = zc::bl::WireToJSON("tolvane.bl.auth.CloseSessionResponse", *wire, {.proto_names = true});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"error_code":"IP_BLOCKED"})");
  EXPECT_FALSE(zc::bl::WireToJSON("tolvane.bl.auth.NoSuch", "").has_value());
  // A lone 78 announces a varint for field 15 and ends before its value.
  EXPECT_FALSE(zc::bl::WireToJSON("tolvane.bl.auth.CloseSessionResponse", Unhex("78")).has_value());
}

TEST(SchemaWire, MalformedInputFailsDecoding) {
  // The lengths and tags show why each fails: 0a05 promises five bytes and only three follow, 08
  // is field 1 as a varint where a length-delimited 0a is due, and c3 opens a two-byte UTF-8
  // sequence that 28 cannot continue. The second row asks more than protobuf's own C++ parser
  // does, which files a mismatched wire type under the unknown fields; replacing Decode with a
  // plain ParseFromString would let it through.
  const std::vector<std::string> bad = {
      Unhex("0a05616263"),  // cut short
      Unhex("0801"),        // field 1 is a string: wrong wire type
      Unhex("0001"),        // field number 0
      Unhex("0a02c328"),    // invalid UTF-8 in a string field
  };
  for (const auto& b : bad) {
    tolvane::bl::security::ObjectPermission m;
    EXPECT_TRUE(zc::bl::Decode(b, &m)) << Hex(b);
  }
  // A wrong wire type in a nested message fails as well.
  tolvane::bl::security::EventPermissions ev;
  // 0a02 opens field 1 as a two-byte message, and the 0801 inside it gives that message's field 1
  // as a varint. The wire-type check therefore has to descend into submessages.
  EXPECT_TRUE(zc::bl::Decode(Unhex("0a020801"), &ev));
  // Unknown field numbers and unlisted enumeration numbers are no error.
  EXPECT_FALSE(zc::bl::Decode(Unhex("0a020a00" "f80101" "12020811"), &ev));
  // The input holds three parts: field 1 with a small nested message, f80101 as unknown field 31
  // with value 1, and 12020811 as field 2 holding its own field 1 = 0x11. That last 17 has no
  // enumeration name, yet it must be readable as a number.
  EXPECT_EQ(ev.required_global_permissions().unrestricted_access(), 17);
}

TEST(SchemaMessages, AbsentMessagesAndUnsetFieldsReadAsZero) {
  tolvane::bl::security::EventPermissions ev;
  EXPECT_FALSE(ev.has_required_global_permissions());
  // The getter returns a shared default instance and leaves ev unchanged. Calling
  // mutable_required_global_permissions() instead would make the message present, and it would
  // then be written.
  const auto& gp = ev.required_global_permissions();  // absent: the zero values of every field
  EXPECT_EQ(gp.maps_access(), tolvane::bl::security::MAP_ACCESS_UNSPECIFIED);
  EXPECT_EQ(gp.feature_access_size(), 0);
  EXPECT_FALSE(gp.has_restrictions());
  EXPECT_FALSE(gp.restrictions().personal_data().has_prohibit_face_recognition());
  // An absent wrapper reads as false, just like a present one holding false. Only the has_ call
  // above tells "not set" from "set to false", so code that needs the difference must ask it
  // first.
  EXPECT_EQ(gp.restrictions().personal_data().prohibit_face_recognition().value(), false);
}

TEST(SchemaMessages, OneofMembersReplaceEachOther) {
  tolvane::bl::security::ObjectPermission op;
  EXPECT_EQ(op.value_case(), tolvane::bl::security::ObjectPermission::VALUE_NOT_SET);
  // Setting a oneof member selects it even at its zero value, which is why the bytes below are
  // 1000 (field 2, value 0) and not empty.
  op.set_camera_access(tolvane::bl::security::CAMERA_ACCESS_UNSPECIFIED);
  EXPECT_EQ(op.value_case(), tolvane::bl::security::ObjectPermission::kCameraAccess);
  EXPECT_EQ(Hex(op.SerializeAsString()), "1000");
  tolvane::bl::security::ObjectPermission back;
  ASSERT_TRUE(back.ParseFromString(op.SerializeAsString()));
  EXPECT_EQ(back.value_case(), tolvane::bl::security::ObjectPermission::kCameraAccess);

  op.set_microphone_access(tolvane::bl::security::MICROPHONE_ACCESS_FULL);
  EXPECT_EQ(op.value_case(), tolvane::bl::security::ObjectPermission::kMicrophoneAccess);
  EXPECT_EQ(op.camera_access(), tolvane::bl::security::CAMERA_ACCESS_UNSPECIFIED);

  // Two members in one input: the one read last wins.
  ASSERT_TRUE(back.ParseFromString(Unhex("103c181e")));
  // 103c is field 2 (camera) = 60 and 181e is field 3 (microphone) = 30. ParseFromString clears
  // the message first, so the camera choice parsed into it earlier plays no part.
  EXPECT_EQ(back.value_case(), tolvane::bl::security::ObjectPermission::kMicrophoneAccess);
  EXPECT_EQ(back.microphone_access(), 30);

  tolvane::bl::config::Property p;
  p.set_value_string("s");
  p.add_properties()->set_id("sub");
  p.mutable_string_list_value()->add_values("v");
  // Selecting value_int32 drops the string set above, again with a zero value. The properties and
  // the string list lie outside this oneof, so they must keep their one element each.
  p.set_value_int32(0);
  EXPECT_EQ(p.value_case(), tolvane::bl::config::Property::kValueInt32);
  EXPECT_EQ(p.value_string(), "");
  EXPECT_EQ(p.properties_size(), 1);
  EXPECT_EQ(p.string_list_value().values_size(), 1);
}

TEST(SchemaMessages, UnknownFieldsSurviveUntilReset) {
  // Fields 2 and 12 of GlobalPermissions are reserved: they come back as unknown fields.
  const std::string in = Unhex("1005" "6007" "181e");
  tolvane::bl::security::GlobalPermissions gp;
  ASSERT_TRUE(gp.ParseFromString(in));
  // 181e is field 3 = 30, and MAP_ACCESS_FULL is 40.
  EXPECT_EQ(gp.maps_access(), tolvane::bl::security::MAP_ACCESS_FULL - 10);
  // Known fields are written first and unknown ones after them in the order they came, so 181e
  // moves from the end of the input to the front.
  EXPECT_EQ(Hex(gp.SerializeAsString()), "181e" "1005" "6007");
  // Clear drops the unknown fields too; otherwise a reused message would send leftovers of the
  // previous one.
  gp.Clear();
  EXPECT_EQ(gp.SerializeAsString(), "");

  // An unlisted enumeration number in a singular field is kept, as is a reused message's field.
  tolvane::bl::security::LDAPServer ldap;
  ASSERT_TRUE(ldap.ParseFromString(Unhex("faf0040178")));
  // The field is marked deprecated in its message; sites still send it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(ldap.login_attribute(), "x");
#pragma GCC diagnostic pop

  // The bytes of one change event decode as another: field 2 of a ComponentChangedEvent is no
  // field of a CameraChangedEvent.
  auto camera = NewByName("tolvane.bl.events.CameraChangedEvent");
  ASSERT_TRUE(camera->ParseFromString(Unhex("1001")));
  EXPECT_EQ(Hex(camera->SerializeAsString()), "1001");
  // Unknown fields have no name to print, so they survive a binary round trip but vanish from JSON
  // without an error.
  EXPECT_EQ(*zc::bl::ToJSON(*camera), "{}");
}

TEST(SchemaMessages, MapsKeepTheLastOfARepeatedKey) {
  tolvane::bl::security::ObjectsPermissions op;
  // Two entries for key "c": 10 then 60.
  ASSERT_TRUE(op.ParseFromString(Unhex("0a050a0163100a" "0a050a0163103c")));
  // The size must be known to be right before at("c") below, which aborts the program when the key
  // is missing.
  ASSERT_EQ(op.camera_access_size(), 1);
  EXPECT_EQ(op.camera_access().at("c"), tolvane::bl::security::CAMERA_ACCESS_FULL);
}

TEST(SchemaMessages, AnyBodyOfAnUnknownTypeSurvivesTheWireButNotJson) {
  tolvane::bl::events::Event ev;
  ev.mutable_body()->set_type_url("type.googleapis.com/tolvane.bl.nosuch.Thing");
  ev.mutable_body()->set_value(Unhex("0801"));
  tolvane::bl::events::Event back;
  ASSERT_TRUE(back.ParseFromString(ev.SerializeAsString()));
  EXPECT_EQ(back.body().type_url(), ev.body().type_url());
  EXPECT_EQ(back.body().value(), ev.body().value());
  // The JSON form of an Any spells out the fields of its body, which needs the body's type. ToJSON
  // must report an error here and not leave the body out, while the binary form carries the bytes
  // without looking inside.
  EXPECT_FALSE(zc::bl::ToJSON(back).has_value());

  ev.mutable_body()->set_type_url("type.googleapis.com/tolvane.bl.events.CameraChangedEvent");
  ev.mutable_body()->set_value(Unhex("1801"));
  auto json = zc::bl::ToJSON(ev);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // The body's fields stand beside "@type" in the same object. 1801 is field 3 = 1, which is the
  // action ADDED.
  EXPECT_EQ(*json,
            R"({"body":{"@type":"type.googleapis.com/tolvane.bl.events.CameraChangedEvent","action":"ADDED"}})");
}

}  // namespace
