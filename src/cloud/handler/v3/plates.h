// What the plate-list handlers of API version 3 expose beside their routes.
#pragma once

#include <string>

#include "cloud/appservices/lpr/service.h"

namespace zc::v3 {

// The JSON text of the change set a VMS server pulls (the record LprChangeset, byte for byte),
// encoded straight from the set's rows, which are freed as they are written.
std::string EncodeLPRChangeSet(appservices::lpr::LPRSyncStatus&& s);

}  // namespace zc::v3
