#include "common/tasks/report.h"

#include <exception>

namespace zc::tasks::detail {

void LogCurrentException(const log::Logger& logger, std::string_view what) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      logger.Errorf("{} failed: {}", what, e.what());
    } catch (...) {
      logger.Errorf("{} failed with a non-standard exception", what);
    }
  } catch (...) {
    // Logging itself failed; nothing more can be done.
  }
}

}  // namespace zc::tasks::detail
