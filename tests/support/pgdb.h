// A database of its own for one test, on the loopback PostgreSQL that scripts/test starts.
#pragma once

#include <string>

namespace zc::pg {
struct MigrationSource;
}

namespace zc::testing {

class TempDatabase {
 public:
  // Creates an empty database (from template0: no extensions, no tables). A failure is recorded
  // as a test failure and URL() is then empty.
  TempDatabase();
  // Creates a database that holds the migrations of src already, as a program's start leaves it:
  // a copy of a template that the first test to ask for this set of migrations makes on the
  // server. The template is named after a digest of the set, so a changed migration has one of
  // its own. For the tests of what a program does once started; a test of the migrations
  // themselves, or of a start on an empty database, takes an empty one.
  explicit TempDatabase(const pg::MigrationSource& src);
  // Drops the database, closing what is still connected to it.
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& URL() const { return url_; }

 private:
  // A database of a name of its own, copied from the named template.
  void CreateFrom(const std::string& template_name);
  std::string name_;
  std::string url_;
};

// The server's URL with its database replaced by name.
std::string PostgresURLFor(const std::string& name);

}  // namespace zc::testing
