/*
 * Builds zip archives in memory through libzip, and XML document type heads with nested entities.
 */
#include "support/zip_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>

namespace zc::testing {

std::string ZipArchive(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close drops a reference to the source; this extra one keeps the archive's bytes readable
  // until zip_source_free.
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, body] : parts) {
    // The body is not copied but read at zip_close, so parts must stay unchanged until then.
    zip_source_t* part = zip_source_buffer(z, body.data(), body.size(), 0);
    // A repeated name replaces the earlier entry.
    EXPECT_GE(zip_file_add(z, name.c_str(), part, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  const auto size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

std::string NestedEntities(int levels) {
  std::string dtd = "<!DOCTYPE x [<!ENTITY e0 \"" + std::string(100, 'x') + "\">";
  // For levels 2, e2 expands to 10 * 10 * 100 = 10,000 bytes; for 0, only e0 is declared.
  for (int i = 1; i <= levels; ++i) {
    dtd += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) dtd += "&e" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  return dtd + "]>";
}

}  // namespace zc::testing
