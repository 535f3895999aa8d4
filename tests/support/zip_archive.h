// Zip archives made by hand, for tests of readers of zipped formats (xlsx) where the archive's own
// form matters: parts a writing library would never write, rows or cells numbered as it would not.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zc::testing {

// An archive of the named parts, in the order given (deflated as libzip chooses).
std::string ZipArchive(const std::vector<std::pair<std::string, std::string>>& parts);

// The head of an XML part that declares a document type whose entity "e<levels>" expands to
// 100 times 10 to the power of levels bytes, each level ten references to the one below.
std::string NestedEntities(int levels);

}  // namespace zc::testing
