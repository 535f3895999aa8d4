// The migrated events store of this test binary's database with a fixture of the test's own, and
// the query engine on it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "data/engine/pg/events_world.h"
#include "data/engine/runner.h"
#include "pg_fixture.h"

namespace zc::data::query::rest::testing {

struct EngineWorld {
  engine::testing::EventsWorld world;
  std::shared_ptr<engine::QueryEngine> engine;
  explicit EngineWorld(const std::string& fixture_sql) {
    auto w = engine::testing::MigratedWorld(zc::data::testing::DatabaseURL());
    if (!w) throw std::runtime_error(w.error().Message());
    world = std::move(*w);
    zc::data::testing::Exec(fixture_sql);
    auto e = engine::QueryEngine::New(world.store, engine::Dialect::Postgres);
    if (!e) throw std::runtime_error(e.error().Message());
    engine = *e;
  }
};

}  // namespace zc::data::query::rest::testing
