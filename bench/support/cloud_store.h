// The back end's store on a database of a benchmark's run, as the service benchmarks open it.
#pragma once

#include <memory>
#include <string>

#include "cloud/config/config.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "common/log.h"
#include "support/pg_server.h"

namespace bench {

// The store on url: migrated, a pool of 16 connections kept open, its logs silenced, and a fixed
// secret for what it keeps encrypted.
inline std::shared_ptr<zc::store::Store> OpenCloudStore(const std::string& url) {
  zc::cloud::config::Config c;
  c.Db().URL = url;
  c.Db().MaxOpenConns = 16;
  c.Db().MaxIdleConns = 16;
  auto s = zc::store::InitPostgresStore(c.Db(), std::string(64, 'a'),
                                        zc::log::Logger(zc::log::StderrSink(), zc::log::Level::Fatal), zc::Context());
  Must(s ? zc::Error() : s.error(), "store");
  return *s;
}

}  // namespace bench
