// The dictionary service: its own events store, the schema and field services over the field
// registry, the four dictionaries with their migrations, and its REST frame, served on a thread of
// its own before the next service is built.
#include <thread>

#include "common/http/admission.h"
#include "data/dictionary/dictionary.h"
#include "data/dictionary/rest/rest.h"
#include "data/logger/logger.h"
#include "data/main/eventschema.h"
#include "data/main/services.h"
#include "data/schema/registry.h"
#include "data/schema/schema.h"
#include "data/storagefactory/factory.h"

namespace zc::data::main {

void StartDictionary(const config::Config& cfg, Server& srv) {
  auto opened = storagefactory::NewClientByDialect(cfg.Postgres.DSN, cfg.EventStorage);
  if (opened.err) Fatal("events storage client creation error: ", opened.err);
  srv.dictionaryStorage = opened.client;

  auto registry_repo = std::make_shared<schema::PostgresRepository>(srv.metadata);
  dictionary::rest::Services services;
  auto builders = StatementBuildersOf(cfg, opened.dialect);
  if (!builders) Fatal("events storage statement builders: ", builders.error());
  services.schema = std::make_shared<schema::Schema>(registry_repo, opened.client->GetConnection(), builders->ddl);
  services.fields = std::make_shared<schema::FieldService>(registry_repo);

  auto tables = std::make_shared<dictionary::table::PostgresRepository>(srv.metadata);
  if (auto err = tables->Migrate(); err) Fatal("Tables migrations failed: ", err);
  services.tables = std::make_shared<dictionary::table::Service>(tables);
  auto periods = std::make_shared<dictionary::timeperiod::PostgresRepository>(srv.metadata);
  if (auto err = periods->Migrate(); err) Fatal("Timeperiod migrations failed: ", err);
  services.periods = std::make_shared<dictionary::timeperiod::Service>(periods);
  auto statuses = std::make_shared<dictionary::status::PostgresRepository>(srv.metadata);
  if (auto err = statuses->Migrate(); err) Fatal("Status migrations failed: ", err);
  services.statuses = std::make_shared<dictionary::status::Service>(statuses);
  auto audit = std::make_shared<dictionary::audit::PostgresRepository>(srv.metadata);
  if (auto err = audit->Migrate(); err) Fatal("audit description templates migrations failed: ", err);
  services.audit = std::make_shared<dictionary::audit::Service>(audit);

  if (const auto& spec = dictionary::rest::SpecJSON(); !spec) Fatal("failed to load swagger spec: ", spec.error());
  auto registry = std::make_shared<metrics::Registry>();  // the dictionary's own, never the default
  auto requests = std::make_shared<middleware::MetricsRegistry>(registry, "dictionary");
  dictionary::rest::HandlerOptions opts = SurfaceOptionsOf(cfg, srv);
  auto server = std::make_shared<rest::Server>(
      Bounded(cfg, dictionary::rest::NewHandler(std::move(services), std::move(opts), requests, requests->Handler())),
      static_cast<int>(cfg.Run.DictionaryPort), "dictionary");
  if (auto err = server->Listen(); err) {
    logger::Log().WithError(err).Fatal("web-server start error");
  }
  srv.dictionaryWebServer = server;
  std::thread([server] {
    if (auto err = server->Serve(); err) logger::Log().WithError(err).Fatal("web-server start error");
  }).detach();
}

}  // namespace zc::data::main
