// A database of its own for one test, on the loopback PostgreSQL that scripts/test starts.
#pragma once

#include <string>

namespace zc::testing {

class TempDatabase {
 public:
  // Creates an empty database (from template0: no extensions, no tables). A failure is recorded
  // as a test failure and URL() is then empty.
  TempDatabase();
  // Drops the database, closing what is still connected to it.
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& URL() const { return url_; }

 private:
  std::string name_;
  std::string url_;
};

// The server's URL with its database replaced by name.
std::string PostgresURLFor(const std::string& name);

}  // namespace zc::testing
