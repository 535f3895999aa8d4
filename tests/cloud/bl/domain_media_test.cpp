// Wire and JSON forms of the domain, media, PTZ, archive, export, settings, time-zone,
// maintenance and recognizer packages, including the messages the system itself handles: the
// media stream the tunnel relays and the domain listings the analytics service reads.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include "bl_test_util.h"
#include "cloud/bl/schema.h"
#include "tolvane/bl/domain/Domain.pb.h"
#include "tolvane/bl/domain/DomainManager.pb.h"
#include "tolvane/bl/media/MediaService.pb.h"

namespace {

namespace pb = google::protobuf;
using namespace zc::bl::testing;

TEST(SchemaSecondHalfWire, GoldenBytes) {
  const std::vector<WireCase> cases = {
      // Set oneof members at their zero values, and two-byte tags of field 16.
      {"tolvane.bl.media.ConnectEndpointRequest", R"({"keepalive":false})", "1000"},
      {"tolvane.bl.media.MediaSample", R"({"heartbeat":{}})", "1200"},
      {"tolvane.bl.media.MediaSample", R"({"configUpdate":{}})", "820100"},
      {"tolvane.bl.media.MediaRequest", R"({"proposedChannelIdleMs":5000})", "80018827"},
      {"tolvane.bl.media.MediaRequest", R"({"count":1,"qos":[{"onlyKeyFrames":{"enabled":true}}],"endpoint":{"access_point":"a"}})",
       "0801" "12030a0161" "1a040a020801"},
      {"tolvane.bl.archive.GetDiskSpaceResponse", R"({"statusCode":"UNKNOWN_ERROR"})", "10e807"},
      {"tolvane.bl.archive.ReindexRequest", R"({"fullReindex":{}})", "5200"},
      {"tolvane.bl.domain.AddNodeRequest", R"({"corbaInterface":{}})", "1200"},
      {"tolvane.bl.domain.SearchMetaData", R"({"score":-1})", "0801"},
      {"tolvane.bl.domain.SearchMetaData", R"({"score":1})", "0802"},
      {"tolvane.bl.domain.UpdateArchiveVolumeRequest", R"({"newSizeGb":-1})", "10ffffffffffffffffff01"},
      {"tolvane.bl.mmexport.Options", R"({"exportAgentAccessPoint":"a"})", "a2060161"},
      {"tolvane.bl.mmexport.StartSessionRequest", R"({"sessionOptions":{}})", "1200"},
      {"tolvane.bl.mmexport.StreamSetting", R"({"videoQuality":"C_BEST_QUALITY"})", "0800"},
      {"tolvane.bl.maintenance.RestoreBackupRequest", R"({"chunkData":""})", "1200"},
      {"tolvane.bl.maintenance.CollectBackupRequest", R"({"type":["LOCAL","TICKETS",99]})", "0a03000363"},
      {"tolvane.bl.realtimerecognizer.List", R"({"type":"ELT_Unknown"})", "58e807"},
      // Zero values write nothing.
      {"tolvane.bl.maintenance.SetRevisionResponse", "{}", ""},
      {"tolvane.bl.maintenance.CollectBackupResponse", R"({"chunkIndex":"0"})", ""},
      {"tolvane.bl.settings.GetDataStorageSettingsRequest", "{}", ""},
      {"tolvane.bl.settings.FileData", R"({"body":""})", ""},
      {"tolvane.bl.tz.ListTimeZonesRequest", R"({"view":"VIEW_MODE_STRIPPED"})", ""},
      {"tolvane.bl.tz.TZStartPoint", R"({"year":0,"month":0})", ""},
      {"tolvane.bl.mmexport.FileChunk", R"({"index":"0","data":""})", ""},
      {"tolvane.bl.realtimerecognizer.ClearResponse", "{}", ""},
      {"tolvane.bl.domain.ListCamerasRequest", R"({"view":"VIEW_MODE_NO_CHILD_OBJECTS"})", ""},
      // Wrappers: present false differs from absent.
      {"tolvane.bl.tz.SetTimeZoneRequest", R"({"daylightSavingModeOff":false})", "1200"},
      {"tolvane.bl.domain.ArchiveBinding", R"({"originStorage":""})", "4200"},
  };
  CheckWireCases(cases);
}

TEST(SchemaSecondHalfJson, GoldenTexts) {
  const std::vector<JsonCase> cases = {
      {"tolvane.bl.settings.DataStorageSettingsChanged",
       R"({"changes":"systemLogsSettings.retentionPeriod,vmdaStorageSettings"})",
       R"({"changes":"systemLogsSettings.retentionPeriod,vmdaStorageSettings"})"},
      {"tolvane.bl.settings.SystemLogsSettings", R"({"retention_period":"3600s"})", R"({"retentionPeriod":"3600s"})"},
      {"tolvane.bl.settings.ExportOptions", R"({"maxFileSizeBytes":"18446744073709551615"})",
       R"({"maxFileSizeBytes":"18446744073709551615"})"},
      {"tolvane.bl.settings.ExportOptions", R"({"videoFileFormat":42})", R"({"videoFileFormat":42})"},
      {"tolvane.bl.tz.SetTimeZoneRequest", R"({"daylightSavingModeOff":false})", R"({"daylightSavingModeOff":false})"},
      {"tolvane.bl.tz.TimeZoneEvent", R"({"time":"2024-05-06T07:08:09Z","boundary":"ENDING"})",
       R"({"boundary":"ENDING","time":"2024-05-06T07:08:09Z"})"},
      {"tolvane.bl.tz.TZInterval", R"({"lengthSeconds":4294967295})", R"({"lengthSeconds":4294967295})"},
      {"tolvane.bl.media.MediaSample", R"({"body":{"body":"AAEC"}})", R"({"body":{"body":"AAEC"}})"},
      {"tolvane.bl.media.ConnectionInfo", R"({"inprocData":{"pullSourcePtr":"18446744073709551615"}})",
       R"({"inprocData":{"pullSourcePtr":"18446744073709551615"}})"},
      {"tolvane.bl.media.QualityOfServiceRequest", R"({"startFrom":{"from":"Preroll"}})",
       R"({"startFrom":{"from":"Preroll"}})"},
      {"tolvane.bl.media.RequestConnectionData", R"({"transport_preferences":[2,77]})",
       R"({"transportPreferences":["NETWORK_TRANSPORT_TCP",77]})"},
      {"tolvane.bl.domain.ControlPanel.Properties", R"({"buttons":{"3":"b"}})", R"({"buttons":{"3":"b"}})"},
      {"tolvane.bl.domain.Camera", R"({"camera_access":25})", R"({"cameraAccess":25})"},
      {"tolvane.bl.domain.GetHostPlatformInfoResponse", R"({"additionalInfo":{"k":"v"}})",
       R"({"additionalInfo":{"k":"v"}})"},
      {"tolvane.bl.archive.GetHistory2Response", R"({"result":2})", R"({"result":2})"},
      {"tolvane.bl.archive.VolumeState", R"({"progress":0})", R"({"progress":0})"},
      {"tolvane.bl.archive.BackupTimeInterval", R"({"beginTime":5,"endTime":"6"})",
       R"({"beginTime":"5","endTime":"6"})"},
      {"tolvane.bl.archive.ProbeVolumeResponse", R"({"createTime":"1970-01-01T00:00:00Z"})",
       R"({"createTime":"1970-01-01T00:00:00Z"})"},
      {"tolvane.bl.mmexport.LiveMode", R"({"duration":"1.500s"})", R"({"duration":"1.500s"})"},
      {"tolvane.bl.mmexport.FocusObject", "{}", "{}"},
      {"tolvane.bl.ptz.ListTnTTrackersResponse", R"({"mode":"TAG_AND_TRACK_EVENT_TYPE_AUTOMATIC"})",
       R"({"mode":"TAG_AND_TRACK_EVENT_TYPE_AUTOMATIC"})"},
      {"tolvane.bl.domain.ProclaimDomainRequest", R"({"adminCredentials":{"userName":"u","password":"p"}})",
       R"({"adminCredentials":{"userName":"u","password":"p"}})"},
      {"tolvane.bl.realtimerecognizer.Item", R"({"dataString":""})", R"({"dataString":""})"},
  };
  CheckJsonCases(cases);
}

// The tunnel relays MediaRequest and MediaSample message by message, replacing the body of live
// samples: whatever a newer VMS adds must pass through unchanged.
TEST(SchemaMedia, RelayKeepsUndeclaredFieldsAndMembers) {
  const std::string request = Unhex("0801" "12030a0161" "80018827" "f8010b" "a2020178");  // + fields 31, 36
  tolvane::bl::media::MediaRequest req;
  ASSERT_FALSE(zc::bl::Decode(request, &req));
  EXPECT_EQ(req.endpoint().access_point(), "a");
  EXPECT_EQ(req.proposed_channel_idle_ms(), 5000);
  EXPECT_EQ(req.SerializeAsString(), request);

  // An undeclared oneof member (field 9) next to a body: replacing the body keeps it.
  tolvane::bl::media::MediaSample sample;
  ASSERT_FALSE(zc::bl::Decode(Unhex("0a050a03010203" "4a00"), &sample));
  ASSERT_EQ(sample.data_case(), tolvane::bl::media::MediaSample::kBody);
  sample.mutable_body()->set_body("xy");
  EXPECT_EQ(Hex(sample.SerializeAsString()), "0a040a027879" "4a00");

  sample.mutable_heartbeat();
  EXPECT_EQ(sample.data_case(), tolvane::bl::media::MediaSample::kHeartbeat);
  EXPECT_FALSE(sample.has_body());
}

// The analytics service asks a VMS web server's JSON bridge for cameras and detectors and reads
// the answers under the declared field names.
TEST(SchemaDomain, BridgeRequestsAndAnswersWithDeclaredNames) {
  auto info = zc::bl::FindMethod("tolvane.bl.domain.DomainService.ListCameras");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->full_name, "/tolvane.bl.domain.DomainService/ListCameras");
  EXPECT_TRUE(info->server_streaming);
  EXPECT_EQ(info->request_type, "tolvane.bl.domain.ListCamerasRequest");

  auto wire = zc::bl::JSONToWire("tolvane.bl.domain.ListComponentsRequest",
                                 R"({"view":"VIEW_MODE_FULL","component_type":9})");
  ASSERT_TRUE(wire.has_value()) << wire.error().Message();
  EXPECT_EQ(Hex(*wire), "1009" "3001");

  tolvane::bl::domain::ListComponentsResponse components;
  ASSERT_FALSE(zc::bl::FromJSON(
      R"({"items":[{"access_point":"hosts/n/DeviceIpint.1/SourceEndpoint.vmda","display_name":"x",
          "detector":{"access_point":"hosts/n/AVDetector.1/EventSupplier","display_name":"Motion",
                      "groups":["DG_MOTION_DETECTOR"]}}]})",
      &components));
  ASSERT_EQ(components.items_size(), 1);
  ASSERT_EQ(components.items(0).detail_case(), tolvane::bl::domain::Component::kDetector);
  EXPECT_EQ(components.items(0).detector().display_name(), "Motion");

  tolvane::bl::domain::ListCamerasResponse cameras;
  cameras.add_items()->set_access_point("hosts/n/DeviceIpint.1");
  cameras.mutable_items(0)->set_display_name("Gate");
  auto json = zc::bl::ToJSON(cameras, {.proto_names = true});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"items":[{"access_point":"hosts/n/DeviceIpint.1","display_name":"Gate"}]})");

  // Reserved number 4 of Camera is kept as an undeclared field.
  tolvane::bl::domain::Camera camera;
  ASSERT_FALSE(zc::bl::Decode(Unhex("2001"), &camera));
  EXPECT_EQ(Hex(camera.SerializeAsString()), "2001");
  EXPECT_TRUE(tolvane::bl::domain::Camera::descriptor()->IsReservedName("version"));
  EXPECT_TRUE(tolvane::bl::domain::EAcfaComponentType_descriptor()->options().deprecated());
}

TEST(SchemaSecondHalfHttp, BindingsOfTheDomainArchiveAndTimeServices) {
  tolvane::bl::domain::EnumerateNodesRequest nodes;
  auto get = zc::bl::BuildHTTPRequest("/tolvane.bl.domain.DomainManager/EnumerateNodes", nodes);
  ASSERT_TRUE(get.has_value()) << get.error().Message();
  EXPECT_EQ(get->verb, "GET");
  EXPECT_EQ(get->path, "/v1/domain/nodes:enumerate");
  EXPECT_TRUE(get->query.empty());

  tolvane::bl::domain::ProclaimDomainRequest proclaim;
  proclaim.mutable_admin_credentials()->set_user_name("root");
  proclaim.mutable_admin_credentials()->set_password("p");
  auto post = zc::bl::BuildHTTPRequest("tolvane.bl.domain.DomainManager.ProclaimDomain", proclaim);
  ASSERT_TRUE(post.has_value()) << post.error().Message();
  EXPECT_EQ(post->verb, "POST");
  EXPECT_EQ(post->path, "/v1/domain:proclaim");
  EXPECT_EQ(post->body, R"({"adminCredentials":{"userName":"root","password":"p"}})");

  auto reindex = NewByName("tolvane.bl.archive.ReindexRequest");
  ASSERT_FALSE(zc::bl::FromJSON(R"({"accessPoint":"a","volumeIds":["v1","v2"]})", reindex.get()));
  auto r = zc::bl::BuildHTTPRequest("tolvane.bl.archive.ArchiveService.Reindex", *reindex);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->verb, "GET");
  EXPECT_EQ(r->path, "/v1/archive/volumes/reindex");
  EXPECT_EQ(r->query, (std::vector<std::pair<std::string, std::string>>{
                          {"access_point", "a"}, {"volume_ids", "v1"}, {"volume_ids", "v2"}}));

  auto move = NewByName("tolvane.bl.ptz.GetPositionInformationRequest");
  ASSERT_FALSE(zc::bl::FromJSON(R"({"accessPoint":"ptz/1"})", move.get()));
  auto pos = zc::bl::BuildHTTPRequest("tolvane.bl.ptz.TelemetryService.GetPositionInformation", *move);
  ASSERT_TRUE(pos.has_value()) << pos.error().Message();
  EXPECT_EQ(pos->path, "/v1/telemetry/position");
  EXPECT_EQ(pos->query, (std::vector<std::pair<std::string, std::string>>{{"access_point", "ptz/1"}}));

  auto tz = zc::bl::FindMethod("/tolvane.bl.tz.TimeZoneManager/BatchGetZones");
  ASSERT_TRUE(tz.has_value());
  EXPECT_EQ(tz->request_type, "tolvane.bl.tz.BatchGetTimeZonesRequest");
  EXPECT_EQ(tz->http->path, "/v1/time_zones:batchGet");

  auto restore = zc::bl::FindMethod("/tolvane.bl.maintenance.ConfigurationManager/RestoreBackup");
  ASSERT_TRUE(restore.has_value());
  EXPECT_TRUE(restore->client_streaming);
  EXPECT_FALSE(restore->server_streaming);
  EXPECT_FALSE(restore->http.has_value());
}

TEST(SchemaSecondHalfRegistry, FilesRegisterAfterTheirImports) {
  ASSERT_FALSE(zc::bl::RegisterSchema());
  EXPECT_EQ(zc::bl::RegistrationOrder("tolvane.bl.ptz"),
            (std::vector<std::string>{"tolvane/bl/ptz/TelemetryHelper.proto", "tolvane/bl/ptz/Telemetry.proto",
                                      "tolvane/bl/ptz/TagAndTrack.proto"}));
  EXPECT_EQ(zc::bl::RegistrationOrder("tolvane.bl.mmexport"),
            (std::vector<std::string>{"tolvane/bl/mmexport/Export.proto", "tolvane/bl/mmexport/ExportService.proto",
                                      "tolvane/bl/mmexport/ExportEvent.proto"}));
  EXPECT_EQ(zc::bl::RegistrationOrder("tolvane.bl.domain"),
            (std::vector<std::string>{"tolvane/bl/domain/OverlayText.proto", "tolvane/bl/domain/Domain.proto",
                                      "tolvane/bl/domain/Domain.Internal.proto",
                                      "tolvane/bl/domain/DomainManager.proto",
                                      "tolvane/bl/domain/TextEventSourceSupport.proto"}));
  EXPECT_EQ(zc::bl::RegistrationOrder("tolvane.bl.realtimerecognizer"),
            (std::vector<std::string>{"tolvane/bl/realtimeRecognizer/RealtimeRecognizer.proto",
                                      "tolvane/bl/realtimeRecognizer/RealtimeRecognizerExternal.proto"}));
}

}  // namespace
