/*
 * Builds a PostgreSQL events store for tests and supplies the rows to fill it. MigratedWorld
 * recreates the public schema over a short-lived admin pool, migrates the field registry, opens
 * the store, migrates the event tables and then reads the field descriptors, stopping at the first
 * step that fails. It loads no fixture rows, so FixtureSQL() has to be run after it, on the tables
 * the migrations made.
 */
#include "events_world.h"

#include "common/pg/pool.h"
#include "data/db/postgres.h"
#include "data/main/eventschema.h"
#include "data/schema/registry.h"

namespace zc::data::engine::testing {

namespace {

// The row number g decides the generated values, so a test can work out its counts by hand. Event
// g = 42 falls in team A's domain 1 on cam2 with plate K10E3: 42 % 7 = 0 picks K10E and 42 % 13 =
// 3 is appended. Audit rows take the team from g % 2 but the domain from g % 3, so g = 4 is team B
// in domain 2. Statuses reuse md5(g) and so point at events 1 to 900 of the same team. The UPDATE
// must follow both event inserts, since it derives date, hour and week from time_utc.
constexpr const char* kFixture = R"sql(
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id, camera_name,
                    detector_lpr_plate, recognition_quality, camera_group_id, detector_quorvex_object_id,
                    object_count, detector_face_age, utc_nanoseconds, "detector_listedItem_matched_event_time_utc")
SELECT CASE WHEN g % 3 = 2 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       g % 3 + 1, 'detector',
       (ARRAY['plateRecognized','faceAppeared','People','listed_face_detected'])[1 + g % 4],
       date_trunc('day', timezone('UTC', now())) - make_interval(hours => (g * 7) % 1440) + make_interval(secs => g % 3541),
       md5(g::text)::uuid,
       'cam' || (g % 10), 'Camera ' || (g % 10),
       CASE WHEN g % 11 = 0 THEN NULL
            ELSE (ARRAY['K10E', 'A.B', 'AXB', 'k(20)z', 'X_Y%', 'XqY%', 'zz top'])[1 + g % 7] || (g % 13) END,
       (g % 100) / 4.0,
       CASE g % 4 WHEN 0 THEN 'g1' || chr(31) || 'g2' WHEN 1 THEN 'g2' WHEN 2 THEN NULL ELSE 'g3' || chr(31) || 'g10' END,
       g % 50,
       g % 9,
       g % 80,
       (g * 7919) % 1000000000,
       CASE WHEN g % 5 = 0 THEN NULL ELSE date_trunc('day', timezone('UTC', now())) - make_interval(days => g % 30) END
FROM generate_series(1, 3000) g;
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id, recognition_quality, object_count, detector_face_age)
VALUES ('aaaaaaaa-0000-4000-8000-000000000001', 1, 'detector', 'People',
        date_trunc('day', timezone('UTC', now())) + interval '23:59:59.5', md5('late')::uuid, 'cam1', 1, 1, 1),
       ('aaaaaaaa-0000-4000-8000-000000000001', 1, 'detector', 'People',
        date_trunc('day', timezone('UTC', now())) + interval '1 day 0.2 second', md5('tomorrow')::uuid, 'cam1', 1, 1, 1);
UPDATE events SET hour = extract(hour FROM time_utc), date = time_utc::date, week = extract(week FROM time_utc),
                  datetime = time_utc;
INSERT INTO alerts (team__id, domain__id, type, time_utc, id, camera_id, severity)
SELECT CASE WHEN g % 3 = 2 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       g % 3 + 1, 'alert', date_trunc('day', timezone('UTC', now())) - make_interval(hours => g * 5),
       md5('alert' || g)::uuid, 'cam' || (g % 7), (ARRAY['high', 'low'])[1 + g % 2]
FROM generate_series(1, 200) g;
INSERT INTO audit_events (team__id, domain__id, type, time_utc, id, event_type, user_name, ip)
SELECT CASE WHEN g % 2 = 0 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       g % 3 + 1, 'audit', date_trunc('day', timezone('UTC', now())) - make_interval(hours => g),
       md5('audit' || g)::uuid, (ARRAY['audit.user.create.success', 'audit.domain.update.success'])[1 + g % 2],
       'user' || (g % 4), '10.0.0.' || (g % 5)
FROM generate_series(1, 120) g;
INSERT INTO statuses (id, team__id, domain__id, event_id, user_name, status, type, comment, time_utc)
SELECT md5('status' || g)::uuid,
       CASE WHEN g % 3 = 2 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       g % 3 + 1, md5(g::text)::uuid, 'user' || (g % 2), (ARRAY['new', 'done'])[1 + g % 2], 'status', '',
       date_trunc('day', timezone('UTC', now())) - make_interval(mins => g)
FROM generate_series(1, 900) g;
)sql";

}  // namespace

const char* FixtureSQL() { return kFixture; }

// Whatever the public schema at url holds is lost, so the database must be one that can be thrown
// away.
Result<EventsWorld> MigratedWorld(const std::string& url) {
  {
    auto admin = pg::Pool::New(url, {.max_open = 1, .max_idle = 0});
    if (!admin) return Fail(admin.error());
    // The extension comes after the new schema because CASCADE also drops an extension that was
    // installed in public.
    auto err = (*admin)->RunScript(
        Context(), R"(DROP SCHEMA public CASCADE; CREATE SCHEMA public; CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
    (*admin)->Close();
    // The error is looked at after Close, so the pool is closed whether or not the script
    // succeeded.
    if (err) return Fail(err);
  }
  auto metadata = db::ConnectWithPool(url, std::nullopt);
  if (!metadata) return Fail(metadata.error());
  auto registry = std::make_shared<schema::PostgresRepository>(*metadata);
  if (auto err = registry->Migrate(); err) return Fail(err);
  auto store = storage::postgres::NewEventsStorageClientWithPool(url, "", 0, std::nullopt);
  if (!store) return Fail(store.error());
  config::Config cfg;
  cfg.Postgres.Version = 15;
  if (auto err = main::MigrateEventsSchema(cfg, *metadata, *store, storage::Dialect::Postgres); err) return Fail(err);
  auto fields = schema::FieldService(registry).GetEventsFields(Context());
  if (!fields) return Fail(fields.error());
  EventsWorld w;
  w.store = *store;
  for (const auto& f : *fields) {
    // A field without a descriptor is left out, so looking up its name in descriptors finds
    // nothing.
    if (f.Descriptor) w.descriptors[f.Name] = *f.Descriptor;
  }
  for (const auto& t : storage::EventTables()) w.tables.insert(t);
  return w;
}

}  // namespace zc::data::engine::testing
