// Registration, descriptors with index paths, method names and HTTP bindings of the VMS API schema.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "bl_test_util.h"
#include "cloud/bl/schema.h"
#include "tolvane/bl/groups/GroupManager.pb.h"
#include "tolvane/bl/logic/LogicService.pb.h"
#include "tolvane/bl/reroz/Reroz.pb.h"
#include "tolvane/bl/security/SecurityService.pb.h"

namespace {

namespace pb = google::protobuf;
using zc::bl::testing::NewByName;

// Pins the exact order in three packages, then checks the general rule that imports come first
// over the registered files.
TEST(SchemaRegistry, PackagesRegisterImportsFirstInByteOrderOfFileNames) {
  ASSERT_FALSE(zc::bl::RegisterSchema());
  ASSERT_FALSE(zc::bl::RegisterSchema());  // a second call does nothing
  // Not a plain sort: EventPermissions.proto is first by bytes but stands fourth here.
  EXPECT_EQ(zc::bl::RegistrationOrder("tolvane.bl.security"),
            (std::vector<std::string>{
                "tolvane/bl/security/ObjectsPermissions.proto", "tolvane/bl/security/GlobalRestrictions.proto",
                "tolvane/bl/security/GlobalPermissions.proto", "tolvane/bl/security/EventPermissions.proto",
                "tolvane/bl/security/GroupsPermissions.proto", "tolvane/bl/security/GroupsPermissionsInfo.proto",
                "tolvane/bl/security/ObjectPermissionsInfo.proto", "tolvane/bl/security/Restrictions.proto",
                "tolvane/bl/security/SecurityService.proto"}));
  // In plain byte order Events.Internal.proto would precede Events.proto, because "I" is below
  // "p", and EventHistory.proto would precede both. Here Events.proto leads.
  EXPECT_EQ(zc::bl::RegistrationOrder("tolvane.bl.events"),
            (std::vector<std::string>{"tolvane/bl/events/Events.proto", "tolvane/bl/events/Notification.proto",
                                      "tolvane/bl/events/EventHistory.proto",
                                      "tolvane/bl/events/Events.Internal.proto"}));
  // Macro.proto is the one file out of byte order: it stands ahead of EventDescription.proto,
  // while the others keep their sorted places.
  EXPECT_EQ(zc::bl::RegistrationOrder("tolvane.bl.logic"),
            (std::vector<std::string>{"tolvane/bl/logic/CounterConfigEvent.proto", "tolvane/bl/logic/Macro.proto",
                                      "tolvane/bl/logic/EventDescription.proto",
                                      "tolvane/bl/logic/LogicService.proto",
                                      "tolvane/bl/logic/MacroConfigEvent.proto"}));

  // Every file comes after every schema file it imports.
  auto all = zc::bl::RegisteredFiles();
  // Position of each file in the registration order, so that an importer and its import can be
  // compared directly.
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < all.size(); ++i) pos[all[i]] = i;
  for (const auto& name : all) {
    const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(f, nullptr) << name;
    for (int i = 0; i < f->dependency_count(); ++i) {
      auto dep = f->dependency(i)->name();
      // Imports outside the registered list are skipped. The contains() test matters because
      // pos[dep] would insert a missing file at position 0.
      if (pos.contains(dep)) EXPECT_LT(pos[dep], pos[name]) << name << " imports " << dep;
    }
  }
}

// A path has one index per nesting level, ending with the type's own index in its parent. Map
// entry types take up an index: ExtraFieldsEntry is nested type 0 of User, so LDAPLink is {3, 1};
// if entries were not counted it would be {3, 0}.
TEST(SchemaRegistry, IndexPathsCountMapEntriesAsNestedTypes) {
  struct Case {
    std::string name;
    std::vector<int> path;
  };
  // Messages and enumerations are counted separately within a parent, so the path alone does not
  // tell the kind, nor the file: {0, 0} stands both for an enumeration in DetectorError and for a
  // map entry in ObjectsPermissions.
  const std::vector<Case> cases = {
      {"tolvane.bl.security.User.LDAPLink", {3, 1}},
      {"tolvane.bl.security.User.ExtraFieldsEntry", {3, 0}},
      {"tolvane.bl.primitive.Geometry.Points", {22, 5}},
      {"tolvane.bl.primitive.Geometry.EPrimitiveType", {22, 0}},
      {"tolvane.bl.errors.DetectorError.EErrorCode", {0, 0}},
      {"tolvane.bl.errors.DetectorError", {0}},
      {"tolvane.bl.security.ObjectsPermissions.CameraAccessEntry", {0, 0}},
  };
  for (const auto& c : cases) {
    auto d = zc::bl::DescriptorOf(c.name);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(d->path, c.path) << c.name;
  }
  // An unknown type gives an empty result, not a path.
  EXPECT_FALSE(zc::bl::DescriptorOf("tolvane.bl.security.NoSuchType").has_value());
}

// Checks that the packed file descriptor is shared: concurrent callers and different types of one
// file must get the same memory, and it must unpack to the right file.
TEST(SchemaRegistry, GzipDescriptorIsMadeOnceAndUnpacksToTheFile) {
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  // The views own nothing, so the bytes must outlive the calls that return them.
  std::vector<std::string_view> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = zc::bl::DescriptorOf("tolvane.bl.security.User.LDAPLink")->gzip; });
  // All threads must be finished before their results are read.
  for (auto& t : threads) t.join();
  for (auto v : seen) {
    // Compares addresses, not contents: a second compression of the same file could give equal
    // bytes at another place and would fail here.
    EXPECT_EQ(v.data(), seen[0].data());  // the very same bytes
    EXPECT_EQ(v, seen[0]);
  }
  // An enumeration from the same file as User gives the same bytes, so they are kept per file and
  // not per type.
  auto again = zc::bl::DescriptorOf("tolvane.bl.security.ESystemIntegrityReactionMode");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->gzip.data(), seen[0].data());  // same file, same bytes

  // The next two checks read bytes 0 and 1, so a shorter view has to stop the test here.
  ASSERT_GE(seen[0].size(), 2u);
  // A gzip stream begins with 0x1f 0x8b.
  EXPECT_EQ(static_cast<unsigned char>(seen[0][0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(seen[0][1]), 0x8b);
  pb::io::ArrayInputStream raw(seen[0].data(), static_cast<int>(seen[0].size()));
  // Names the format outright, so a zlib stream would not be accepted in its place.
  pb::io::GzipInputStream gz(&raw, pb::io::GzipInputStream::GZIP);
  pb::FileDescriptorProto fp;
  ASSERT_TRUE(fp.ParseFromZeroCopyStream(&gz));
  EXPECT_EQ(fp.name(), "tolvane/bl/security/SecurityService.proto");
  EXPECT_EQ(fp.package(), "tolvane.bl.security");
  EXPECT_EQ(fp.syntax(), "proto3");
  // Agrees with the first step of the paths for User above: message 3 of the file is User.
  EXPECT_EQ(fp.message_type(3).name(), "User");
  // A descriptor copied with FileDescriptor::CopyTo alone has no JSON names, and the field would
  // then read as empty. The packed form must carry them.
  EXPECT_EQ(fp.message_type(3).field(0).json_name(), "index");
}

// Looks at details that a message keeps besides its fields: the order of declaration, reserved
// numbers and names, and the JSON spelling.
TEST(SchemaRegistry, FieldsKeepDeclarationOrderReservationsAndJsonNames) {
  const auto* gp = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("tolvane.bl.security.GlobalPermissions");
  ASSERT_NE(gp, nullptr);
  std::vector<int> numbers;
  for (int i = 0; i < gp->field_count(); ++i) numbers.push_back(gp->field(i)->number());
  // field(i) follows the declaration, not the number: 19 stands between 4 and 5, and 15 before 13.
  EXPECT_EQ(numbers, (std::vector<int>{1, 3, 4, 19, 5, 6, 7, 10, 11, 15, 13, 18, 14, 16, 17}));
  EXPECT_TRUE(gp->IsReservedNumber(2));
  EXPECT_TRUE(gp->IsReservedNumber(12));
  // Number 8 is neither used nor reserved, which shows that a gap in the numbering is not taken
  // for a reservation.
  EXPECT_FALSE(gp->IsReservedNumber(8));
  EXPECT_EQ(gp->FindFieldByName("default_camera_access")->json_name(), "defaultCameraAccess");

  const auto* audit = pb::DescriptorPool::generated_pool()->FindEnumTypeByName("tolvane.bl.events.AuditEvent.EAuditEventType");
  ASSERT_NE(audit, nullptr);
  for (int n : {1, 6, 46, 52, 54, 66, 73}) EXPECT_TRUE(audit->IsReservedNumber(n)) << n;
  // Each number from 0 to 85 must be either declared or reserved, never both and never neither.
  // For example 46 is reserved, so it must have no value.
  for (int n = 0; n <= 85; ++n)
    EXPECT_NE(audit->FindValueByNumber(n) != nullptr, audit->IsReservedNumber(n)) << n;

  const auto* ev = pb::DescriptorPool::generated_pool()->FindEnumTypeByName("tolvane.bl.events.EEventType");
  ASSERT_NE(ev, nullptr);
  // value(i) is a position: the first four places reach number 3, and the fifth value declared is
  // 53. Sorting the values by number would break this.
  EXPECT_EQ(ev->value(3)->number(), 3);
  EXPECT_EQ(ev->value(4)->number(), 53);

  const auto* user = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("tolvane.bl.security.UserPasswordAssignment");
  ASSERT_NE(user, nullptr);
  // Numbers and names are reserved by separate declarations, so both are checked.
  EXPECT_TRUE(user->IsReservedNumber(3));
  EXPECT_TRUE(user->IsReservedName("expire_date"));
}

// Totals over the packages of the events, security, primitives, logic and configuration schema:
// a dropped or mistyped row of any table shows up here.
TEST(SchemaRegistry, TotalsOfTheEventsSecurityLogicAndConfigPackages) {
  // The counts further down are exact, so adding or removing a file, method, map or deprecated
  // field in these packages means updating them.
  ASSERT_FALSE(zc::bl::RegisterSchema());
  const std::set<std::string> packages = {"tolvane.bl.primitive", "tolvane.bl.errors", "tolvane.bl.security",
                                          "tolvane.bl.auth",      "tolvane.bl.events", "tolvane.bl.reroz",
                                          "tolvane.bl.groups",    "tolvane.bl.config", "tolvane.bl.logic"};
  int methods = 0, http = 0, get = 0, post = 0, put = 0, server_streaming = 0, client_streaming = 0;
  int maps = 0, deprecated_fields = 0, unspecified_enums = 0, files = 0;
  std::map<std::string, int> prefixes;
  // Declared as std::function before it is assigned because the lambda calls itself for nested
  // messages and captures this variable by reference.
  std::function<void(const pb::Descriptor*)> visit_msg;
  auto visit_enum = [&](const pb::EnumDescriptor* e) {
    // Looks only at the first value, which proto3 requires to be zero. EFeatureAccess is not
    // counted, since its first value is FEATURE_ACCESS_FORBID_ALL.
    if (e->value(0)->name().ends_with("UNSPECIFIED")) ++unspecified_enums;
  };
  // Descends into nested messages, map entry types included. The key and value of an entry are not
  // maps themselves, so each map field is counted once.
  visit_msg = [&](const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->is_map()) ++maps;
      if (d->field(i)->options().deprecated()) ++deprecated_fields;
    }
    for (int i = 0; i < d->enum_type_count(); ++i) visit_enum(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) visit_msg(d->nested_type(i));
  };
  for (const auto& name : zc::bl::RegisteredFiles()) {
    const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (!packages.contains(f->package())) continue;
    ++files;
    for (int i = 0; i < f->message_type_count(); ++i) visit_msg(f->message_type(i));
    for (int i = 0; i < f->enum_type_count(); ++i) visit_enum(f->enum_type(i));
    for (int s = 0; s < f->service_count(); ++s) {
      const auto* svc = f->service(s);
      for (int m = 0; m < svc->method_count(); ++m) {
        const auto* md = svc->method(m);
        ++methods;
        if (md->server_streaming()) ++server_streaming;
        if (md->client_streaming()) ++client_streaming;
        // No prefix in the list begins another, so a method counts at most once: BatchGetGroups
        // adds to BatchGet and not to Get. Methods that match none are left out; the expected
        // counts add up to 75 of the 120 methods.
        for (const char* p : {"List", "Get", "Change", "Set", "BatchGet", "Read"})
          if (md->name().starts_with(p)) ++prefixes[p];
        // full_name() is the dotted form without a leading slash, so this also exercises that kind
        // of lookup for each method.
        auto info = zc::bl::FindMethod(md->full_name());
        ASSERT_TRUE(info.has_value());
        // A method without an HTTP binding is still counted in methods, which is where the
        // difference between 120 and 85 comes from.
        if (!info->http) continue;
        ++http;
        EXPECT_TRUE(info->http->path.starts_with("/v1/")) << md->full_name();
        // Paths hold no {field} templates, so request fields travel in the body or in the query
        // and never within the path.
        EXPECT_EQ(info->http->path.find('{'), std::string::npos) << md->full_name();
        if (info->http->verb == "GET") {
          ++get;
          EXPECT_EQ(info->http->body, "") << md->full_name();
        } else {
          // Anything but GET must send the whole request as its body.
          EXPECT_EQ(info->http->body, "*") << md->full_name();
          if (info->http->verb == "POST") ++post;
          if (info->http->verb == "PUT") ++put;
        }
      }
    }
  }
  EXPECT_EQ(files, 37);
  EXPECT_EQ(methods, 120);
  // The verbs have to add up: 44 GET, 40 POST and 1 PUT make 85. A binding with another verb would
  // break one of these numbers.
  EXPECT_EQ(http, 85);
  EXPECT_EQ(get, 44);
  EXPECT_EQ(post, 40);
  EXPECT_EQ(put, 1);
  EXPECT_EQ(server_streaming, 28);
  EXPECT_EQ(client_streaming, 0);
  EXPECT_EQ(maps, 35);
  EXPECT_EQ(deprecated_fields, 42);
  EXPECT_EQ(unspecified_enums, 39);
  EXPECT_EQ(prefixes["List"], 28);
  EXPECT_EQ(prefixes["Get"], 15);
  EXPECT_EQ(prefixes["Change"], 11);
  EXPECT_EQ(prefixes["Set"], 7);
  EXPECT_EQ(prefixes["BatchGet"], 7);
  EXPECT_EQ(prefixes["Read"], 7);
}

// Totals over the packages of the domain, PTZ, archive, media, media export and recognizer
// schema: a dropped method, a lost binding or a wrong streaming mark shows up here.
TEST(SchemaRegistry, TotalsOfTheDomainPtzArchiveAndMediaPackages) {
  // Same walk as the test above over another set of packages, with streaming in both directions
  // and the number of services counted as well.
  ASSERT_FALSE(zc::bl::RegisterSchema());
  const std::set<std::string> packages = {"tolvane.bl.media",   "tolvane.bl.domain",   "tolvane.bl.ptz",
                                          "tolvane.bl.archive", "tolvane.bl.mmexport", "tolvane.bl.realtimerecognizer"};
  int files = 0, services = 0, methods = 0, http = 0, get = 0, post = 0, other_verbs = 0;
  int server_streaming = 0, client_streaming = 0, both = 0;
  for (const auto& name : zc::bl::RegisteredFiles()) {
    const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (!packages.contains(f->package())) continue;
    ++files;
    services += f->service_count();
    for (int s = 0; s < f->service_count(); ++s) {
      const auto* svc = f->service(s);
      for (int m = 0; m < svc->method_count(); ++m) {
        const auto* md = svc->method(m);
        ++methods;
        if (md->server_streaming()) ++server_streaming;
        if (md->client_streaming()) ++client_streaming;
        // A method that streams both ways is counted in all three numbers. With 5 client-streaming
        // methods and 5 in both, no method here streams from the client alone, and 20 stream from
        // the server alone.
        if (md->server_streaming() && md->client_streaming()) ++both;
        auto info = zc::bl::FindMethod(md->full_name());
        ASSERT_TRUE(info.has_value()) << md->full_name();
        if (!info->http) continue;
        ++http;
        if (info->http->verb == "GET") {
          ++get;
          EXPECT_EQ(info->http->body, "") << md->full_name();
        } else if (info->http->verb == "POST") {
          ++post;
          EXPECT_EQ(info->http->body, "*") << md->full_name();
        } else {
          // Counted instead of failing at once, so the total below reports how many there are. The
          // other two verbs then have to make up all 66 bindings, 23 and 43.
          ++other_verbs;
        }
      }
    }
  }
  EXPECT_EQ(files, 18);
  EXPECT_EQ(services, 13);
  EXPECT_EQ(methods, 112);
  EXPECT_EQ(http, 66);
  EXPECT_EQ(get, 23);
  EXPECT_EQ(post, 43);
  EXPECT_EQ(other_verbs, 0);
  EXPECT_EQ(server_streaming, 25);
  EXPECT_EQ(client_streaming, 5);
  EXPECT_EQ(both, 5);
}

// Checks chosen methods in detail: their types, streaming and deprecation marks, binding, and the
// conversion between both spellings of the name.
TEST(SchemaMethods, FullAndDottedNamesAndBindings) {
  EXPECT_EQ(zc::bl::FullMethodName("tolvane.bl.security.SecurityService", "ListRoles"),
            "/tolvane.bl.security.SecurityService/ListRoles");
  // Empty strings have a meaning here: an empty request or response is not compared, and an empty
  // verb says that the method must have no binding at all.
  struct Case {
    std::string name, request, response, verb, path, body;
    bool server_streaming, deprecated;
  };
  // Names are given in both the slash and the dotted form on purpose, since FindMethod has to
  // accept either.
  const std::vector<Case> cases = {
      {"/tolvane.bl.security.SecurityService/ListRoles", "tolvane.bl.security.ListRolesRequest",
       "tolvane.bl.security.ListRolesResponse", "GET", "/v1/security/roles", "", false, false},
      {"/tolvane.bl.security.SecurityService/SetGlobalPermissions", "tolvane.bl.security.SetGlobalPermissionsRequest",
       "tolvane.bl.security.SetGlobalPermissionsResponse", "POST", "/v1/security/permissions/global:update", "*",
       false, false},
      {"/tolvane.bl.security.SecurityService/ListConfig", "tolvane.bl.security.ListConfigRequest",
       "tolvane.bl.security.ListConfigResponse", "GET", "/v1/security/config", "", false, true},
      {"/tolvane.bl.security.SecurityService/ListUserGlobalPermissions", "google.protobuf.Empty",
       "tolvane.bl.security.ListUserGlobalPermissionsResponse", "GET", "/v1/security/permissions/global/user", "",
       false, false},
      {"tolvane.bl.logic.LogicService.ChangeConfig", "tolvane.bl.logic.ChangeConfigRequest",
       "tolvane.bl.logic.ChangeConfigResponse", "PUT", "/v1/logic_service/config", "*", false, false},
      {"/tolvane.bl.auth.AuthenticationService/Authenticate", "tolvane.bl.auth.AuthenticateRequest", "", "GET",
       "/v1/authentication/authenticate", "", false, true},
      {"/tolvane.bl.auth.AuthenticationService/Authenticate2", "tolvane.bl.auth.AuthenticateRequest", "", "POST",
       "/v1/authentication/authenticate2", "*", false, false},
      {"/tolvane.bl.auth.AuthenticationService/AuthenticateBySecondFactor", "", "", "", "", "", false, false},
      {"/tolvane.bl.groups.GroupManager/BatchGetGroups", "", "", "GET", "/v1/groups:batchGet", "", false, false},
      {"/tolvane.bl.reroz.RerozService/ChangeBindingConfiguration", "", "", "POST", "/v1/reroz/config:change", "*",
       false, false},
      {"tolvane.bl.events.EventHistoryService.FindSimilarObjects", "tolvane.bl.events.FindSimilarObjectsRequest",
       "tolvane.bl.events.FindSimilarObjectsResponse", "", "", "", true, false},
      {"tolvane.bl.config.ConfigurationService.ListUnitsStream", "", "", "", "", "", true, false},
      {"/tolvane.bl.events.DomainNotifier/PullEvents", "tolvane.bl.events.PullEventsRequest",
       "tolvane.bl.events.Events", "POST", "/v1/notifier/subscriptions", "*", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = zc::bl::FindMethod(c.name);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    if (!c.request.empty()) EXPECT_EQ(m->request_type, c.request);
    if (!c.response.empty()) EXPECT_EQ(m->response_type, c.response);
    EXPECT_EQ(m->server_streaming, c.server_streaming);
    EXPECT_FALSE(m->client_streaming);
    EXPECT_EQ(m->deprecated, c.deprecated);
    // Rows without a binding end here, so the body, path and name checks below do not run for
    // them.
    if (c.verb.empty()) {
      EXPECT_FALSE(m->http.has_value());
      continue;
    }
    ASSERT_TRUE(m->http.has_value());
    EXPECT_EQ(m->http->verb, c.verb);
    EXPECT_EQ(m->http->path, c.path);
    EXPECT_EQ(m->http->body, c.body);
    // The result has the slash form whichever form was asked for:
    // tolvane.bl.logic.LogicService.ChangeConfig comes back as
    // /tolvane.bl.logic.LogicService/ChangeConfig.
    EXPECT_EQ(m->full_name.front(), '/');
    // Looking up the dotted name must lead back to the same method.
    EXPECT_EQ(zc::bl::FindMethod(m->dotted_name)->full_name, m->full_name);
  }
  // Both an unknown method of a known service and a name without a service part give an error
  // result.
  EXPECT_FALSE(zc::bl::FindMethod("/tolvane.bl.security.SecurityService/NoSuch").has_value());
  EXPECT_FALSE(zc::bl::FindMethod("/nonsense").has_value());
}

// Follows requests through BuildHTTPRequest for both kinds of binding and then through its error
// cases.
TEST(SchemaMethods, HttpRequestsCarryBodyOrQueryParameters) {
  // body "*": the whole request in JSON.
  tolvane::bl::logic::ChangeConfigRequest change;
  auto put = zc::bl::BuildHTTPRequest("/tolvane.bl.logic.LogicService/ChangeConfig", change);
  ASSERT_TRUE(put.has_value()) << put.error().Message();
  EXPECT_EQ(put->verb, "PUT");
  // An empty request still sends a JSON object, not an empty body.
  EXPECT_EQ(put->body, "{}");
  // With body "*" the fields go into the JSON, so none may appear in the query as well.
  EXPECT_TRUE(put->query.empty());

  // GET: zero values add nothing; set fields become parameters under their declared names; a
  // repeated field repeats its parameter.
  tolvane::bl::groups::ListGroupsRequest groups;
  auto get = zc::bl::BuildHTTPRequest("tolvane.bl.groups.GroupManager.ListGroups", groups);
  ASSERT_TRUE(get.has_value()) << get.error().Message();
  EXPECT_TRUE(get->query.empty());
  // An enumeration field is written by its value name, so the parameter below reads VIEW_MODE_TREE
  // and not a number.
  groups.set_view(tolvane::bl::groups::VIEW_MODE_TREE);
  get = zc::bl::BuildHTTPRequest("tolvane.bl.groups.GroupManager.ListGroups", groups);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->query, (std::vector<std::pair<std::string, std::string>>{{"view", "VIEW_MODE_TREE"}}));

  tolvane::bl::logic::BatchGetMacrosRequest macros;
  macros.add_macros_ids("a");
  // The space shows that query values are returned as they are: "b c" is expected unescaped, so
  // escaping is left to the code that writes the URL.
  macros.add_macros_ids("b c");
  auto batch = zc::bl::BuildHTTPRequest("tolvane.bl.logic.LogicService.BatchGetMacros", macros);
  ASSERT_TRUE(batch.has_value()) << batch.error().Message();
  EXPECT_EQ(batch->verb, "GET");
  // A list of pairs and not a map, because the same parameter name occurs twice and the order of
  // the elements has to be kept.
  EXPECT_EQ(batch->query,
            (std::vector<std::pair<std::string, std::string>>{{"macros_ids", "a"}, {"macros_ids", "b c"}}));

  tolvane::bl::reroz::GetBindingConfigurationRequest reroz;
  auto r = zc::bl::BuildHTTPRequest("tolvane.bl.reroz.RerozService.GetBindingConfiguration", reroz);
  // A request with nothing set is valid for a GET binding and gives an empty query, not an error.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->query.empty());

  // Wrong request type and methods without a binding are errors.
  EXPECT_FALSE(zc::bl::BuildHTTPRequest("tolvane.bl.groups.GroupManager.ListGroups", macros).has_value());
  // SearchLDAP has no HTTP binding, so building a request for it has to fail even with its own
  // request type.
  tolvane::bl::security::SearchLDAPRequest ldap;
  EXPECT_FALSE(zc::bl::BuildHTTPRequest("tolvane.bl.security.SecurityService.SearchLDAP", ldap).has_value());
}

}  // namespace
