// What the PostgreSQL benchmarks share: the server they run against, a database of the run beside
// it, and running the anchor programs (pgbench, psql) through the shell.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"

namespace bench {

// ZC_BENCH_PG_URL, else ZC_TEST_PG_URL: a URL of a database whose user may create databases.
inline std::string ServerURL() {
  for (const char* name : {"ZC_BENCH_PG_URL", "ZC_TEST_PG_URL"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  throw std::runtime_error("set ZC_BENCH_PG_URL to a PostgreSQL server");
}

// The server's URL with the database name replaced by db, query kept.
inline std::string URLFor(const std::string& db) {
  std::string url = ServerURL();
  size_t q = url.find('?');
  size_t slash = url.rfind('/', q == std::string::npos ? url.size() : q);
  return url.substr(0, slash + 1) + db + (q == std::string::npos ? "" : url.substr(q));
}

inline void Must(const zc::Error& err, const char* what) {
  if (err) throw std::runtime_error(std::string(what) + ": " + err.Message());
}

// A database of the run: made empty (from template0) on the server, dropped with whatever is
// still connected to it at the end. Declare it before what connects to it.
class RunDatabase {
 public:
  explicit RunDatabase(std::string name) : name_(std::move(name)), url_(URLFor(name_)) {
    auto admin = zc::pg::Pool::New(ServerURL());
    Must(admin ? zc::Error() : admin.error(), "pool");
    zc::pg::Runner r(**admin, zc::Context());
    Must(r.ExecScript("DROP DATABASE IF EXISTS " + name_), "drop database");
    Must(r.ExecScript("CREATE DATABASE " + name_ + " TEMPLATE template0"), "create database");
  }
  ~RunDatabase() {
    if (auto admin = zc::pg::Pool::New(ServerURL())) {
      (void)zc::pg::Runner(**admin, zc::Context()).ExecScript("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
  }
  RunDatabase(const RunDatabase&) = delete;
  RunDatabase& operator=(const RunDatabase&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& URL() const { return url_; }

 private:
  std::string name_;
  std::string url_;
};

// Runs cmd through the shell and returns its standard output; a non-zero exit throws.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
  return out;
}

// Runs pgbench with prepared statements and no vacuum, then args, and gives its transactions per
// second; nothing when its output has no such line (the output then goes to *output, if given).
inline std::optional<double> PgbenchTPS(const std::string& args, std::string* output = nullptr) {
  const std::string out = Run("pgbench -n -M prepared " + args + " 2>&1");
  static const std::regex kTPS(R"(tps = ([0-9.]+))");
  std::smatch m;
  if (!std::regex_search(out, m, kTPS)) {
    if (output != nullptr) *output = out;
    return std::nullopt;
  }
  return std::stod(m[1]);
}

// pgbench running a custom script (its text) on url for five seconds with `clients` clients, one
// thread each.
inline std::optional<double> PgbenchScriptTPS(const std::string& script, int clients, const std::string& url) {
  const std::string path = "/tmp/zc_bench_" + std::to_string(::getpid()) + ".sql";
  std::ofstream(path) << script;
  const std::string n = std::to_string(clients);
  auto tps = PgbenchTPS("-c " + n + " -j " + n + " -T 5 -f " + path + " '" + url + "'");
  std::remove(path.c_str());
  return tps;
}

}  // namespace bench
