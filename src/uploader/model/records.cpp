/*
 * Writes the JSON answer that names a file's key, escaped as a JSON string.
 */
#include "uploader/model/records.h"

#include "common/log.h"

namespace zc::uploader::model {

std::string FileIDBody(const std::string& key) {
  std::string out = "{\"key\":";
  log::AppendJSONString(out, key, false);
  out += "}\n";
  return out;
}

}  // namespace zc::uploader::model
