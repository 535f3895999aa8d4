/*
 * Builds one migrated database per process and fills it from a single SQL script, in which every
 * relative time hangs on one instant read from the server. World::Get does this on its first call
 * and hands out the same World afterwards. Each test then builds a Store of its own from the
 * shared one, pins its clocks to that instant and begins the case, so times in the rows and times
 * the store computes can be compared exactly. Fixed ids stay below 1000 and the sequences are set
 * to 1000, so the first generated id is 1001.
 */
#include "tenancy_fixture.h"


#include <fmt/format.h>

#include "cloud/store/postgres/init.h"
#include "support/pgdb.h"

namespace zc::store::tenancy {

namespace {

// {now} is the pinned instant.
const char* kWorldSQL = R"SQL(
INSERT INTO users (id, name, password, email, zn_password, locale) VALUES
  (101, 'Olga', 'h', 'olga@example.com', '', 'en'), (102, 'Vik', 'h', 'vik@example.com', '', 'en'),
  (103, 'Nina', 'h', 'nina@example.com', '', 'en'), (104, 'Paul', 'h', 'paul@example.com', '', 'en');
SELECT setval('users_id_seq', 1000);

INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type, archive_path, cluster_name, vms_version,
                    is_service, history_time) VALUES
  (201, 101, '2024-01-01Z', 'North', 100, 'vms/on-site', '/v/a', 'c1',
   '{"company_name":"Z","product_name":"VMS","version":"4.5.1","revision_number":"7"}', false, NULL),
  (202, 101, '2024-01-02Z', 'South', 200, 'vms/managed', '/v/a', NULL, '{"version":"5.0"}', false, NULL),
  (203, 102, '2024-01-03Z', 'East', 300, 'vms/on-site', NULL, NULL, '{"version":"4.5.9"}', false, '2024-02-01Z'),
  (204, NULL, '2024-01-04Z', 'Service', 0, 'vms/on-site', NULL, NULL, '{"version":""}', true, NULL),
  (205, 101, '2024-01-05Z', 'cam-one', 0, 'device/tunnel', NULL, NULL, '{"version":""}', false, NULL),
  (206, 101, '2024-01-06Z', 'cam-two', 0, 'device/tunnel', NULL, NULL, '{"version":""}', false, NULL),
  (207, 102, '2024-01-07Z', 'West', 0, 'vms/on-site', NULL, NULL, '{"version":"3.1"}', false, NULL),
  (208, 101, '2024-01-08Z', 'cam-three', 0, 'device/tunnel', NULL, NULL, '{"version":""}', false, NULL);
SELECT setval('domain_id_seq', 1000);

INSERT INTO user_nodes (id, path, name, user_id, history_time) VALUES
  (11, '1.1', 'Staff', NULL, NULL), (12, '1.1.u101', 'olga', 101, NULL), (13, '1.u102', 'vik', 102, NULL),
  (14, '1.u103', 'nina', 103, '2024-03-01Z'), (15, '1.u104', 'paul', 104, NULL);
SELECT setval('user_nodes_id_seq', 1000);

INSERT INTO domain_nodes (id, path, name, domain_id, history_time, is_hidden) VALUES
  (21, '1.1', 'Region', NULL, NULL, false), (22, '1.1.d201', 'north', 201, NULL, false),
  (23, '1.d202', 'south', 202, NULL, false), (24, '1.d204', 'service', 204, NULL, true),
  (25, '1.1.2', 'Sub', NULL, NULL, false), (26, '1.1.2.d203', 'east', 203, NULL, false),
  (27, '1.d205', 'cam-one', 205, NULL, false), (28, '1.3', 'Old', NULL, '2024-03-01Z', false);
SELECT setval('domain_nodes_id_seq', 1000);

INSERT INTO policies (id, tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path,
                      from_time, to_time) VALUES
  (31, 11, 21, 1, '1.1', '1.1', {now} - interval '30 days', NULL),
  (32, 12, 22, 1, '1.1.u101', '1.1.d201', {now} - interval '30 days', NULL),
  (33, 13, 23, 1, '1.u102', '1.d202', {now} - interval '30 days', NULL),
  (34, 13, 21, 1, '1.u102', '1.1', {now} - interval '30 days', {now}),
  (35, 14, 23, 1, '1.u103', '1.d202', {now} - interval '30 days', NULL),
  (36, 15, 23, 1, '1.u104', '1.d202', {now}, NULL),
  (37, 15, 22, 1, '1.u104', '1.1.d201', {now} - interval '30 days', {now});
SELECT setval('policies_id_seq', 1000);
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) VALUES
  (31, 101, 201, 1), (32, 101, 201, 1), (33, 102, 202, 1), (36, 104, 202, 1);

INSERT INTO site (id, name, domain_id, description, create_time, history_time) VALUES
  (301, 'HQ', 201, 'head office', '2024-01-01Z', NULL), (302, 'Depot', 201, NULL, '2024-01-01Z', '2024-02-01Z'),
  (303, 'Yard', 202, NULL, '2024-01-01Z', NULL);
SELECT setval('site_id_seq', 1000);

INSERT INTO containers (id, domain_id, name, vms_node_name, create_time, history_time, status) VALUES
  (401, 201, 'Main', 'Node-main-201-401', '2024-01-01Z', NULL, 'active'),
  (402, 201, 'Spare', 'Node-spare-201-402', '2024-01-01Z', NULL, 'updating'),
  (403, 201, 'Old', 'Node-old-201-403', '2024-01-01Z', '2024-02-01Z', 'deleted'),
  (404, 202, 'Southern', 'Node-south-202-404', '2024-01-01Z', NULL, 'error');
SELECT setval('containers_id_seq', 1000);
INSERT INTO container_video_devices (id, container_id, name, channels_count, type, archive_depth_days,
                                     percent_records_per_day, vms_uid, create_time) VALUES
  (501, 401, 'Gate', 1, 'camera', 7, 100, 'cam-uid', '2024-01-01Z'),
  (502, 401, 'Recorder', 4, 'nvr', 30, 50, 'nvr-uid', '2024-01-01Z'),
  (503, 401, 'Bridge', 16, 'bridge', 14, 100, NULL, '2024-01-01Z'),
  (504, 403, 'Old gate', 1, 'camera', 90, 100, NULL, '2024-01-01Z');
SELECT setval('container_video_devices_id_seq', 1000);
INSERT INTO container_video_device_channels (id, name, vms_uid, container_video_device_id) VALUES
  (601, 'Gate 0', 'cam-uid/VideoChannel.0', 501), (602, 'Rec 0', 'nvr-uid/VideoChannel.0', 502),
  (603, 'Rec 1', 'nvr-uid/VideoChannel.1', 502), (604, 'Bridge 0', NULL, 503), (605, 'Old 0', NULL, 504);
SELECT setval('container_video_device_channels_id_seq', 1000);
INSERT INTO container_video_device_streams (id, channel_id, resolution, fps, codec, bitrate, detectors) VALUES
  (701, 601, '1920x1080', 25, 'h264', 4096.5, '{motion,face}'), (702, 602, '1280x720', 15, 'h265', 1024, NULL),
  (703, 602, '640x360', 5, 'h265', 256.125, '{}'), (704, 604, '1920x1080', 30, 'h264', 2048, NULL),
  (705, 605, '640x480', 10, 'mjpeg', 512, NULL);
SELECT setval('container_video_device_streams_id_seq', 1000);

INSERT INTO device_tunnels (id, name, device_id, domain_id, type, create_time, expires_at, history_time) VALUES
  (801, 'Cam one', 'cam-1', 205, 'camera', '2024-01-05Z', NULL, NULL),
  (802, 'Cam two', 'cam-2', 206, NULL, '2024-01-06Z', {now} + interval '1 day', NULL),
  (803, 'Cam three', 'cam-3', 208, NULL, '2024-01-08Z', {now} - interval '1 day', NULL);
SELECT setval('device_tunnels_id_seq', 1000);
INSERT INTO domain_device_bind (id, domain_id, device_tunnels_id, container_id, camera_vms_uid, event_source_uid,
                                container_device_id) VALUES
  (901, 201, 801, 401, 'cam-uid', NULL, 501), (902, 202, 801, NULL, '', 'pos-1', NULL);
SELECT setval('domain_device_bind_id_seq', 1000);

INSERT INTO role_sync_audit (domain_id, time, type, index, user_id, is_active, is_applied) VALUES
  (201, '2024-05-01Z', 'user', 0, 101, true, false), (202, '2024-05-01Z', 'user', 0, 101, true, true),
  (202, '2024-05-01Z', 'user', 1, 102, true, false);

-- A role without superuser rights, for cases that show what runs without them. Roles belong to
-- the server, so other test binaries may be creating it at the same moment.
DO $$ BEGIN CREATE ROLE zc_tenancy_app NOLOGIN; EXCEPTION WHEN OTHERS THEN NULL; END $$;
GRANT ALL ON ALL TABLES IN SCHEMA public TO zc_tenancy_app;
GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO zc_tenancy_app;
)SQL";

// Does not return, which lets callers dereference a result right after the check that leads here.
[[noreturn]] void Fatal(const std::string& what, const Error& err) { fixture::Fatal("tenancy", what, err); }

// Scans left to right and resumes behind the inserted text, so a replacement that contains the
// searched text is not replaced again. The searched text must not be empty: an empty one matches
// at every position and the loop would not end.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

World& World::Get() {
  // Function statics are set up once and in this order, so the migrated database exists before the
  // lambda below opens a store on its URL. The lambda can name it without a capture because it is
  // static.
  static testing::TempDatabase db{Migrations()};
  // Held by a plain pointer that is never deleted, so the World and its store are not torn down by
  // static destruction at exit.
  static World* world = [] {
    auto* w = new World();
    w->key_hex = std::string(64, 'd');
    w->base = fixture::OpenStore(db.URL(), w->key_hex, "tenancy");
    auto runner = w->base->GetRunnerDB();
    // The server's clock is cut to whole seconds so that the value kept in World and its text form
    // in the script name the same instant. It is read once, and the tests compare against it
    // however long the run takes.
    auto now = runner.Get<model::Time>(pg::Statement::Dynamic("SELECT date_trunc('second', now())"));
    if (!now) Fatal("now", now.error());
    w->now = *now;
    // The quotes and the cast turn each mark into a typed expression, so that {now} - interval '30
    // days' is timestamp arithmetic. Without the cast PostgreSQL would take the bare literal
    // beside an interval for an interval too.
    const std::string sql = Replace(kWorldSQL, "{now}", "'" + w->now.FormatRFC3339() + "'::timestamptz");
    if (auto err = runner.ExecScript(sql); err) Fatal("world", err);
    return w;
  }();
  return *world;
}

// The clocks are pinned before Begin, so the case starts with the store already at the world's
// instant. Clocks are set on this test's own Store, not through the shared base.
void TenancyTest::SetUp() {
  auto& w = World::Get();
  store_ = std::make_unique<Store>(*w.base);
  Pin(w.now);
  Begin();
}

void TenancyTest::Pin(model::Time t) {
  // Captures t by value, since the store keeps calling the clock after Pin has returned.
  auto clock = [t] { return t; };
  store_->SetClocks(clock, clock);
}

std::shared_ptr<pg::Pool> TenancyTest::CasePool() { return World::Get().base->DBPool(); }

// Undoes a Pin made inside a case, so that the next case of the same test starts at the world's
// instant again.
void TenancyTest::AfterCase() { Pin(World::Get().now); }

// PostgreSQL refuses further statements in a transaction once one has failed, until a rollback;
// going back to the savepoint lifts that and keeps what the case wrote before the call. The error
// of fn is returned in both outcomes, so the caller must still check it.
Error TenancyTest::Attempt(const std::function<Error()>& fn) {
  Sql("SAVEPOINT attempt");
  Error err = fn();
  Sql(err ? "ROLLBACK TO SAVEPOINT attempt" : "RELEASE SAVEPOINT attempt");
  return err;
}

std::string TenancyTest::Seal(std::string_view plain) const {
  auto sealed = World::Get().base->Secrets().Seal(plain);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns a string. On failure the test is marked failed and goes on with an empty
  // string.
  EXPECT_TRUE(sealed);
  return sealed ? *sealed : std::string();
}

// Rows the case has written but not committed are invisible through this runner, and what is
// written through it is not undone with the case.
pg::Runner TenancyTest::Pool() const { return World::Get().base->GetRunnerDB(); }

}  // namespace zc::store::tenancy
