// zarnexdata's client of the domains' VMS web servers. A web server answers JSON calls posted to
// its RPC bridge (<base>/grpc, each naming a full method of the VMS API) and a few plain endpoints
// (a camera's detectors, live snapshots, archive intervals, plate searches). Its address comes
// from the cloud: the domain's connection info names its public and its internal web-server URL
// (asked again with a randomised back-off for up to 5 s, each answer kept 30 s).
//
// Answers are kept in memos, failures alike, keyed by every input that changes them (a user's
// token and a sample picture only as digests): 15 s, the heat map of one camera 1 s; each memo
// holds at most Options::memo_entries answers of at most Options::memo_value_bytes (a larger
// answer, a big snapshot say, is given to its callers and not kept). A call made
// for a user carries his token ("Authorization: Bearer", or the query member "authToken" where the
// web server reads it there); no token reaches a log line or an error text. Values put into URL
// paths are escaped segment by segment, and "." or ".." segments are refused. Replies are read
// leniently (keys without regard to letter case, unknown keys ignored) and are held to a size
// bound; a streamed reply gives the items of all its messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/log.h"
#include "common/json/record.h"
#include "data/memoizer/memoizer.h"
#include "data/query/clients.h"

namespace zc::data::client {

// ---- records of the web server's answers ----

struct SceneDescription {
  std::string AccessPoint, Mimetype;
};
struct ComponentEvent {
  std::string ID, Name, EventType;
};
struct ComponentDetector {
  std::string AccessPoint, DisplayName, DisplayID, ParentDetector, Type, TypeName;
  bool IsActivated = false;
  std::vector<std::string> Groups;
  std::vector<SceneDescription> SceneDescriptions;
  std::vector<ComponentEvent> Events;
  bool Enabled = false, IsRealtimeRecognitionEnabled = false, IsRecordingObjectsTrackingEnabled = false;
  std::string Storyboard;
};
struct ComponentItem {
  std::string AccessPoint, DisplayName, DisplayID;
  bool IsActivated = false, Enabled = false;
  ComponentDetector Detector;
};
struct ListComponentsResponse {
  std::vector<ComponentItem> Items;
};
struct ListComponentsParams {
  std::string Token;
  int64_t DomainID = 0;
  std::string ViewMode;  // "VIEW_MODE_FULL" ...
  int64_t ComponentType = 0;
};

struct PropertyAttribute {
  json::RawMessage DeviceProperty, AllowMultipleValues;  // empty: absent
};
struct UnitRectangle {
  double X = 0, Y = 0, W = 0, H = 0;
  int64_t Index = 0;
};
struct RangeConstraint {
  std::optional<int32_t> MinInt, MaxInt, DefaultInt;
  std::optional<double> MinDouble, MaxDouble, DefaultDouble;
};
struct StringListValue {
  std::vector<std::string> Values;
};
struct EnumItem;
struct EnumConstraint {
  std::vector<EnumItem> Items;
  std::string DefaultString;
};
struct UnitProperty {
  std::string ID, Name, Description, Category, Type;
  bool Readonly = false, Internal = false;
  std::vector<PropertyAttribute> Attributes;
  std::string ValueString;
  std::optional<bool> ValueBool;
  std::optional<int32_t> ValueInt32;
  std::optional<double> ValueDouble;
  std::optional<UnitRectangle> ValueRectangle;
  std::string DisplayValue;
  std::shared_ptr<EnumConstraint> EnumConstraintValue;  // "enum_constraint"
  std::optional<RangeConstraint> RangeConstraintValue;  // "range_constraint"
  std::optional<StringListValue> StringListValueValue;  // "string_list_value"
};
struct EnumItem {
  std::string Name;
  std::vector<UnitProperty> Traits, Properties;
  std::string ValueString;
};
struct UnitCategory {
  std::string Name;
};
struct PropertyCategory {
  std::vector<UnitCategory> Categories;
};
struct ResetOperation {
  std::string ID, DisplayName;
};
struct ListUnit {
  std::string UID, DisplayID, Type, DisplayName, AccessPoint;
  std::vector<UnitProperty> Properties;
  PropertyCategory PropertyCategoryValue;  // "property_category"
  std::vector<UnitProperty> Traits;
  std::vector<ResetOperation> ResetOperations;
  std::vector<ListUnit> Units, Factory;
  std::vector<json::RawMessage> DestructionArgs;
  bool Discoverable = false;
  std::string Status;
  bool Stripped = false;
  std::vector<UnitProperty> OpaqueParams;
  std::vector<json::RawMessage> AssignedTemplates;
  bool HasUnappliedTemplates = false;
  std::string ConfigName, ConfigEtag;
};
struct ListUnitsResponse {
  std::vector<ListUnit> Units;
  std::vector<std::string> UnreachableObjects, NotFoundObjects;
  bool MoreData = false;
  json::RawMessage ExternEnumConstraints;
};
struct ListUnitsParams {
  std::string Token;
  int64_t DomainID = 0;
  std::vector<std::string> UnitUIDs;
};

struct ArchiveInterval {
  Time Begin, End;  // UTC
};

struct OriginExt {
  std::string AccessPoint, FriendlyName, Group;
};
struct NodeInfo {
  std::string Name, FriendlyName;
};
struct FaceRecognitionResult {
  std::string BeginTime;
  double BestQuality = 0;
  std::string EvasionType;
  int64_t Age = 0;
  std::string Gender;
};
struct ByteVector {
  std::string Data;
  int64_t Type = 0;
  std::string Subtype;
  int64_t Version = 0;
  std::string ImageData, GUID;
};
struct EventDetail {
  std::optional<UnitRectangle> Rectangle;
  std::optional<int64_t> ObjectID;
  std::optional<FaceRecognitionResult> FaceRecognition;  // "face_recognition_result"
  std::optional<ByteVector> Bytes;                        // "byte_vector"
};
struct EventData {
  std::vector<std::vector<double>> Rectangles;
  std::vector<std::string> DetectorsGroup;
  std::string DetectorType, FaceID, OriginID;
  int64_t Phase = 0, ObjectID = 0;
  std::vector<json::RawMessage> Hypotheses;
  std::string ModuleName;
  int64_t BeginTime = 0;
  double BestQuality = 0;
};
struct FindSimilarObjectEvent {
  std::string GUID, Timestamp, State, OriginDeprecated;
  OriginExt Origin;  // "origin_ext"
  std::string OfflineAnalyticsSource, DetectorDeprecated;
  OriginExt Detector;  // "detector_ext"
  NodeInfo Node;       // "node_info"
  std::string EventType, MultiPhaseID;
  std::vector<std::string> DetectorsGroup;
  std::vector<EventDetail> Details;
  EventData Data;
};
struct SimilarItem {
  FindSimilarObjectEvent Event;
  double Score = 0;
};
struct SimilarError {
  std::string Error;
};
struct FindSimilarObjectsResponse {
  std::vector<SimilarItem> Items;
  std::string Offset;
  SimilarError Error;
  std::string NextOffset;
};
struct FindSimilarObjectsParams {
  std::string Token;
  int64_t DomainID = 0;
  bool IsFace = false;
  std::string BeginTime, EndTime;
  double MinimalScore = 0;
  std::optional<std::vector<std::string>> OriginIDs;  // none: null
  std::string JpegImage;                              // Base64 text, sent as it is
  int64_t Limit = 0, Offset = 0;
};

struct ListedInfo {
  std::string ItemID, ItemName, ListID, ListName;
  std::vector<json::RawMessage> ListsInfo;
  std::string Plate;
};
struct PlatePosition {
  double Bottom = 0, Left = 0, Right = 0, Top = 0;
};
struct SearchAutoEvent {
  ListedInfo Listed;  // "listedInfo"
  std::string OfflineAnalyticsSource, Origin;
  std::vector<std::string> Plates;
  PlatePosition Position;
  std::string Timestamp;
};
struct GetSearchAutoResponse {
  std::vector<SearchAutoEvent> Events;
  bool More = false;
};
struct StartSearchAutoParams {
  std::string Token;
  int64_t DomainID = 0;
  std::string BeginTime, EndTime;
  std::optional<std::vector<std::string>> DetectorIDs;  // none: null
  std::string PlateNumber;
};
struct GetSearchAutoResultsParams {
  std::string Token;
  int64_t DomainID = 0;
  std::string GUID;
  int64_t Offset = 0;
};

// A detector as the web server's detectors endpoint names it: a path such as
// "hosts/S1/Det.2/SceneDescription" and the kind of its output ("SceneDescription").
struct CameraDetector {
  std::string Name, Type;
};

// ---- errors ----

const Error& ErrNoDetectors();          // "no detectors": a stream that holds only its end
const Error& ErrWebServer();            // "web-server error": wrapped into every status failure
const Error& ErrDomainNotConnected();   // "domain not connected": detectors of no domain
const Error& ErrNoHeatmapDetector();    // "no heatmap detector"
const Error& ErrUnsafePathValue();      // "unsafe path value": a "." or ".." segment

// ---- the client ----

class ZarnexNextRestClient final : public query::ZarnexNextClient {
 public:
  struct Options {
    std::chrono::nanoseconds lifetime = std::chrono::seconds(15);
    std::chrono::nanoseconds short_lifetime = std::chrono::seconds(1);
    std::chrono::nanoseconds url_lifetime = std::chrono::seconds(30);
    std::chrono::milliseconds call_limit{120000};  // each call to a web server, reply read whole
    size_t max_reply_bytes = 32u << 20;            // a larger reply fails
    // What the answers' memos hold at most: entries of at most memo_value_bytes each.
    size_t memo_entries = 512;
    size_t memo_value_bytes = 1u << 20;
    // The web-server URL lookup: first pause about retry_first (drawn between half and one and a
    // half times the interval, which grows by half up to retry_max), given up once the next pause
    // would end after retry_total.
    std::chrono::milliseconds retry_first{500}, retry_max{2000}, retry_total{5000};
    size_t detector_tasks = 8;  // domains asked at once by GetDetectors
    std::shared_ptr<httpclient::Transport> transport;
  };
  explicit ZarnexNextRestClient(std::shared_ptr<query::ZarnexNetClient> cloud) : ZarnexNextRestClient(cloud, {}) {}
  ZarnexNextRestClient(std::shared_ptr<query::ZarnexNetClient> cloud, Options opts);

  // ListCameras through the bridge (internal URL). Error: "failed to get cameras data: %w".
  Result<std::vector<query::VMSCamera>> GetDomainCameras(const Context& ctx, std::string_view token,
                                                         int64_t domain) override;
  Result<ListComponentsResponse> ListComponents(const Context& ctx, const ListComponentsParams& p);
  Result<ListUnitsResponse> ListUnits(const Context& ctx, const ListUnitsParams& p);

  // The detectors of several domains (at most detector_tasks at once), each domain's in reply
  // order, "hosts/" taken off their access points. A domain that fails is skipped with a warning
  // (a domain whose stream holds nothing adds nothing, silently); when no domain answered, the
  // first failure in list order: "failed to get detectors of any domain: %w".
  Result<std::vector<query::Detector>> GetDetectors(const Context& ctx, std::string_view token,
                                                    std::string_view token_type,
                                                    const std::vector<int64_t>& domains) override;

  // The heat map of one camera with its live snapshot (public URL, the user's token).
  Result<query::HeatMap> GetHeatMap(const Context& ctx, std::string_view token, int64_t domain, std::string_view server,
                                    std::string_view camera, std::string_view source,
                                    const engine::TimePeriod& period) override;
  // The same for a caller that names node, detector and camera (internal URL, no token).
  Result<query::HeatMap> GetHeatmapTokenless(const Context& ctx, int64_t domain, std::string_view node,
                                             std::string_view detector, std::string_view camera,
                                             std::string_view source, const engine::TimePeriod& period) override;
  // The heat map of several cameras over a VMS map, with the map's picture (both PNG data URLs).
  Result<query::HeatMap> GetConsolidatedHeatMap(const Context& ctx, std::string_view token, int64_t domain,
                                                std::string_view server, std::string_view map,
                                                const engine::TimePeriod& period,
                                                const std::vector<std::string>& cameras) override;
  // The raster maps of a domain: map id to name.
  Result<std::map<std::string, std::string>> GetMapList(const Context& ctx, std::string_view token,
                                                        int64_t domain) override;

  // The recorded intervals of a camera's whole archive (not kept).
  Result<std::vector<ArchiveInterval>> GetArchiveIntervals(const Context& ctx, int64_t domain, std::string_view camera,
                                                           std::string_view token);
  Result<FindSimilarObjectsResponse> FindSimilarObjects(const Context& ctx, const FindSimilarObjectsParams& p);
  // Starts a plate search; its id. GetSearchAutoResults fetches a page of it (More is true while
  // the search runs).
  Result<std::string> StartSearchAuto(const Context& ctx, const StartSearchAutoParams& p);
  Result<GetSearchAutoResponse> GetSearchAutoResults(const Context& ctx, const GetSearchAutoResultsParams& p);

 private:
  // The domain's internal (or public) web-server URL, as the cloud wrote it.
  Result<std::string> WebServerURL(const Context& ctx, int64_t domain, bool internal);
  // The internal URL for an operation of l: a failure logged and returned as "failed to get web
  // server URL: %w".
  Result<std::string> InternalURL(const Context& ctx, int64_t domain, const log::Logger& l);
  // The base URL of the domain's internal web server.
  Result<std::string> WebServerBaseURL(const Context& ctx, int64_t domain);
  // The detectors of one camera through the web server's detectors endpoint (kept 15 s).
  Result<std::vector<CameraDetector>> CameraDetectors(const Context& ctx, std::string_view web_server_url,
                                                      std::string_view camera, std::string_view token);
  // The BuildHeatmap picture of a node's detector (no token: none sent).
  Result<std::string> HeatMapOf(const Context& ctx, const std::string& grpc, std::string_view node,
                                std::string_view detector, const std::string& start, const std::string& end,
                                std::string_view token);
  Result<std::vector<query::Detector>> DomainDetectors(const Context& ctx, std::string_view token,
                                                       std::string_view token_type, int64_t domain);

  std::shared_ptr<query::ZarnexNetClient> cloud_;
  Options opts_;
  httpclient::Client http_;
  memoizer::LRUMemoizer<std::string> memo_;        // texts and bytes, 15 s
  memoizer::LRUMemoizer<std::string> short_memo_;  // one camera's heat map, 1 s
  memoizer::LRUMemoizer<std::string> url_memo_;    // web-server URLs, 30 s
};

// ---- the pieces, for tests ----

// The web server's base URL from its URL: scheme http, https when the port is empty or 443.
// Error: "parse web server url: %w".
Result<std::string> WebServerBase(std::string_view web_server_url);
// The bridge URL of a base URL ("/grpc" appended; "//" gets "https:", no scheme "http://").
std::string BridgeURL(std::string_view base);
// The JSON of a bridge reply: a stream's messages (their list members joined), or what stands
// between its second and third blank lines. Error: ErrNoDetectors() for a stream with no message.
Result<std::string> RemoveNonJSONText(std::string_view reply);
// "<base>/detectors/<camera up to "/SourceEndpoint">", escaped.
Result<std::string> CameraDetectorsURL(std::string_view base, std::string_view camera);
// "<base>/live/media/snapshot/<server>/<camera>/<source>?w=640&h=480", escaped.
Result<std::string> LiveSnapshotURL(std::string_view base, std::string_view server, std::string_view camera,
                                    std::string_view source);
// The access point of the first scene-description detector with a four-part name, its last part
// replaced by "SourceEndpoint.vmda". Error: ErrNoHeatmapDetector().
Result<std::string> HeatMapDetector(const std::vector<CameraDetector>& detectors);
// What BuildHeatmap is asked for as "camera_ID": an access point that ends in
// "/SourceEndpoint.vmda" as it is, else "hosts/<node>/<detector>/SourceEndpoint.vmda".
std::string HeatMapCameraID(std::string_view node, std::string_view detector);
// An access point without one leading "hosts/".
std::string WithoutHosts(std::string_view access_point);
// The search id of a plate search's Location header ("/search/auto/<id>").
Result<std::string> SearchIDFromLocation(std::string_view location);
// One archive interval's time ("20240510T120000.123456", UTC).
Result<Time> ParseArchiveTime(std::string_view text);

}  // namespace zc::data::client

// JSON forms of the web server's records (keys as the web server writes them).
namespace zc::json {
#define ZC_ZN_FIELD(T, key, member) Field(key, &zc::data::client::T::member)
template <> struct Describe<zc::data::client::SceneDescription> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(SceneDescription, "access_point", AccessPoint),
                                            ZC_ZN_FIELD(SceneDescription, "mimetype", Mimetype));
};
template <> struct Describe<zc::data::client::ComponentEvent> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(ComponentEvent, "id", ID), ZC_ZN_FIELD(ComponentEvent, "name", Name),
                                            ZC_ZN_FIELD(ComponentEvent, "event_type", EventType));
};
template <> struct Describe<zc::data::client::ComponentDetector> {
  static constexpr auto fields = zc::Fields(
      ZC_ZN_FIELD(ComponentDetector, "access_point", AccessPoint), ZC_ZN_FIELD(ComponentDetector, "display_name", DisplayName),
      ZC_ZN_FIELD(ComponentDetector, "display_id", DisplayID),
      ZC_ZN_FIELD(ComponentDetector, "parent_detector", ParentDetector), ZC_ZN_FIELD(ComponentDetector, "type", Type),
      ZC_ZN_FIELD(ComponentDetector, "type_name", TypeName), ZC_ZN_FIELD(ComponentDetector, "is_activated", IsActivated),
      ZC_ZN_FIELD(ComponentDetector, "groups", Groups),
      ZC_ZN_FIELD(ComponentDetector, "scene_descriptions", SceneDescriptions),
      ZC_ZN_FIELD(ComponentDetector, "events", Events), ZC_ZN_FIELD(ComponentDetector, "enabled", Enabled),
      ZC_ZN_FIELD(ComponentDetector, "is_realtime_recognition_enabled", IsRealtimeRecognitionEnabled),
      ZC_ZN_FIELD(ComponentDetector, "is_recording_objects_tracking_enabled", IsRecordingObjectsTrackingEnabled),
      ZC_ZN_FIELD(ComponentDetector, "storyboard", Storyboard));
};
template <> struct Describe<zc::data::client::ComponentItem> {
  static constexpr auto fields = zc::Fields(
      ZC_ZN_FIELD(ComponentItem, "access_point", AccessPoint), ZC_ZN_FIELD(ComponentItem, "display_name", DisplayName),
      ZC_ZN_FIELD(ComponentItem, "display_id", DisplayID), ZC_ZN_FIELD(ComponentItem, "is_activated", IsActivated),
      ZC_ZN_FIELD(ComponentItem, "enabled", Enabled), ZC_ZN_FIELD(ComponentItem, "detector", Detector));
};
template <> struct Describe<zc::data::client::ListComponentsResponse> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(ListComponentsResponse, "items", Items));
};
template <> struct Describe<zc::data::client::PropertyAttribute> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(PropertyAttribute, "device_property", DeviceProperty),
                                            ZC_ZN_FIELD(PropertyAttribute, "allow_multiple_values", AllowMultipleValues));
};
template <> struct Describe<zc::data::client::UnitRectangle> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(UnitRectangle, "x", X), ZC_ZN_FIELD(UnitRectangle, "y", Y),
                                            ZC_ZN_FIELD(UnitRectangle, "w", W), ZC_ZN_FIELD(UnitRectangle, "h", H),
                                            ZC_ZN_FIELD(UnitRectangle, "index", Index));
};
template <> struct Describe<zc::data::client::RangeConstraint> {
  static constexpr auto fields = zc::Fields(
      Field("min_int", &zc::data::client::RangeConstraint::MinInt, kOmitNull),
      Field("max_int", &zc::data::client::RangeConstraint::MaxInt, kOmitNull),
      Field("default_int", &zc::data::client::RangeConstraint::DefaultInt, kOmitNull),
      Field("min_double", &zc::data::client::RangeConstraint::MinDouble, kOmitNull),
      Field("max_double", &zc::data::client::RangeConstraint::MaxDouble, kOmitNull),
      Field("default_double", &zc::data::client::RangeConstraint::DefaultDouble, kOmitNull));
};
template <> struct Describe<zc::data::client::StringListValue> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(StringListValue, "values", Values));
};
template <> struct Describe<zc::data::client::EnumConstraint> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(EnumConstraint, "items", Items),
                                            Field("default_string", &zc::data::client::EnumConstraint::DefaultString, kOmitEmpty));
};
template <> struct Describe<zc::data::client::UnitProperty> {
  using P = zc::data::client::UnitProperty;
  static constexpr auto fields = zc::Fields(
      Field("id", &P::ID), Field("name", &P::Name), Field("description", &P::Description), Field("category", &P::Category),
      Field("type", &P::Type), Field("readonly", &P::Readonly), Field("internal", &P::Internal),
      Field("attributes", &P::Attributes), Field("value_string", &P::ValueString, kOmitEmpty),
      Field("value_bool", &P::ValueBool, kOmitNull), Field("value_int32", &P::ValueInt32, kOmitNull),
      Field("value_double", &P::ValueDouble, kOmitNull), Field("value_rectangle", &P::ValueRectangle, kOmitNull),
      Field("display_value", &P::DisplayValue, kOmitEmpty), Field("enum_constraint", &P::EnumConstraintValue, kOmitNull),
      Field("range_constraint", &P::RangeConstraintValue, kOmitNull),
      Field("string_list_value", &P::StringListValueValue, kOmitNull));
};
template <> struct Describe<zc::data::client::EnumItem> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(EnumItem, "name", Name), ZC_ZN_FIELD(EnumItem, "traits", Traits),
                                            ZC_ZN_FIELD(EnumItem, "properties", Properties),
                                            ZC_ZN_FIELD(EnumItem, "value_string", ValueString));
};
template <> struct Describe<zc::data::client::UnitCategory> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(UnitCategory, "name", Name));
};
template <> struct Describe<zc::data::client::PropertyCategory> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(PropertyCategory, "categories", Categories));
};
template <> struct Describe<zc::data::client::ResetOperation> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(ResetOperation, "id", ID),
                                            ZC_ZN_FIELD(ResetOperation, "display_name", DisplayName));
};
template <> struct Describe<zc::data::client::ListUnit> {
  using U = zc::data::client::ListUnit;
  static constexpr auto fields = zc::Fields(
      Field("uid", &U::UID), Field("display_id", &U::DisplayID), Field("type", &U::Type),
      Field("display_name", &U::DisplayName), Field("access_point", &U::AccessPoint), Field("properties", &U::Properties),
      Field("property_category", &U::PropertyCategoryValue), Field("traits", &U::Traits),
      Field("reset_operations", &U::ResetOperations), Field("units", &U::Units), Field("factory", &U::Factory),
      Field("destruction_args", &U::DestructionArgs), Field("discoverable", &U::Discoverable), Field("status", &U::Status),
      Field("stripped", &U::Stripped), Field("opaque_params", &U::OpaqueParams),
      Field("assigned_templates", &U::AssignedTemplates), Field("has_unapplied_templates", &U::HasUnappliedTemplates),
      Field("config_name", &U::ConfigName), Field("config_etag", &U::ConfigEtag));
};
template <> struct Describe<zc::data::client::ListUnitsResponse> {
  using R = zc::data::client::ListUnitsResponse;
  static constexpr auto fields = zc::Fields(
      Field("units", &R::Units), Field("unreachable_objects", &R::UnreachableObjects),
      Field("not_found_objects", &R::NotFoundObjects), Field("more_data", &R::MoreData),
      Field("extern_enum_constraints", &R::ExternEnumConstraints));
};
template <> struct Describe<zc::data::client::OriginExt> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(OriginExt, "access_point", AccessPoint),
                                            ZC_ZN_FIELD(OriginExt, "friendly_name", FriendlyName),
                                            ZC_ZN_FIELD(OriginExt, "group", Group));
};
template <> struct Describe<zc::data::client::NodeInfo> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(NodeInfo, "name", Name),
                                            ZC_ZN_FIELD(NodeInfo, "friendly_name", FriendlyName));
};
template <> struct Describe<zc::data::client::FaceRecognitionResult> {
  using F = zc::data::client::FaceRecognitionResult;
  static constexpr auto fields = zc::Fields(Field("begin_time", &F::BeginTime), Field("best_quality", &F::BestQuality),
                                            Field("evasion_type", &F::EvasionType), Field("age", &F::Age),
                                            Field("gender", &F::Gender));
};
template <> struct Describe<zc::data::client::ByteVector> {
  using B = zc::data::client::ByteVector;
  static constexpr auto fields = zc::Fields(Field("data", &B::Data), Field("type", &B::Type), Field("subtype", &B::Subtype),
                                            Field("version", &B::Version), Field("image_data", &B::ImageData),
                                            Field("guid", &B::GUID));
};
template <> struct Describe<zc::data::client::EventDetail> {
  using D = zc::data::client::EventDetail;
  static constexpr auto fields = zc::Fields(Field("rectangle", &D::Rectangle, kOmitNull),
                                            Field("object_id", &D::ObjectID, kOmitNull),
                                            Field("face_recognition_result", &D::FaceRecognition, kOmitNull),
                                            Field("byte_vector", &D::Bytes, kOmitNull));
};
template <> struct Describe<zc::data::client::EventData> {
  using D = zc::data::client::EventData;
  static constexpr auto fields = zc::Fields(
      Field("rectangles", &D::Rectangles), Field("DetectorsGroup", &D::DetectorsGroup),
      Field("detector_type", &D::DetectorType), Field("FaceId", &D::FaceID), Field("origin_id", &D::OriginID),
      Field("phase", &D::Phase), Field("ObjectId", &D::ObjectID), Field("Hypotheses", &D::Hypotheses),
      Field("module_name", &D::ModuleName), Field("BeginTime", &D::BeginTime), Field("BestQuality", &D::BestQuality));
};
template <> struct Describe<zc::data::client::FindSimilarObjectEvent> {
  using E = zc::data::client::FindSimilarObjectEvent;
  static constexpr auto fields = zc::Fields(
      Field("guid", &E::GUID), Field("timestamp", &E::Timestamp), Field("state", &E::State),
      Field("origin_deprecated", &E::OriginDeprecated), Field("origin_ext", &E::Origin),
      Field("offline_analytics_source", &E::OfflineAnalyticsSource), Field("detector_deprecated", &E::DetectorDeprecated),
      Field("detector_ext", &E::Detector), Field("node_info", &E::Node), Field("event_type", &E::EventType),
      Field("multi_phase_id", &E::MultiPhaseID), Field("detectors_group", &E::DetectorsGroup), Field("details", &E::Details),
      Field("data", &E::Data));
};
template <> struct Describe<zc::data::client::SimilarItem> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(SimilarItem, "event", Event), ZC_ZN_FIELD(SimilarItem, "score", Score));
};
template <> struct Describe<zc::data::client::SimilarError> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(SimilarError, "error", Error));
};
template <> struct Describe<zc::data::client::FindSimilarObjectsResponse> {
  using R = zc::data::client::FindSimilarObjectsResponse;
  static constexpr auto fields = zc::Fields(Field("items", &R::Items), Field("offset", &R::Offset),
                                            Field("error", &R::Error), Field("next_offset", &R::NextOffset));
};
template <> struct Describe<zc::data::client::ListedInfo> {
  using L = zc::data::client::ListedInfo;
  static constexpr auto fields = zc::Fields(Field("itemId", &L::ItemID), Field("itemName", &L::ItemName),
                                            Field("listId", &L::ListID), Field("listName", &L::ListName),
                                            Field("lists_Info", &L::ListsInfo), Field("plate", &L::Plate));
};
template <> struct Describe<zc::data::client::PlatePosition> {
  using P = zc::data::client::PlatePosition;
  static constexpr auto fields = zc::Fields(Field("bottom", &P::Bottom), Field("left", &P::Left), Field("right", &P::Right),
                                            Field("top", &P::Top));
};
template <> struct Describe<zc::data::client::SearchAutoEvent> {
  using E = zc::data::client::SearchAutoEvent;
  static constexpr auto fields = zc::Fields(Field("listedInfo", &E::Listed),
                                            Field("offlineAnalyticsSource", &E::OfflineAnalyticsSource),
                                            Field("origin", &E::Origin), Field("plates", &E::Plates),
                                            Field("position", &E::Position), Field("timestamp", &E::Timestamp));
};
template <> struct Describe<zc::data::client::GetSearchAutoResponse> {
  static constexpr auto fields = zc::Fields(ZC_ZN_FIELD(GetSearchAutoResponse, "events", Events),
                                            ZC_ZN_FIELD(GetSearchAutoResponse, "more", More));
};
#undef ZC_ZN_FIELD
}  // namespace zc::json
