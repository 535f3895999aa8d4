// Helpers shared by the two NATS carriers (internal: includes the client library's header).
#pragma once

#include <nats/nats.h>

#include <string>

#include "common/error.h"

namespace zc::queue::detail {

// The client's text for a failed call: its last error when it has one, else the status text.
std::string NatsErrorText(natsStatus s);
Error NatsError(natsStatus s);

// TLS for the connection: verification of the server's chain and host name is off only when
// skipVerify is set. The floor of TLS 1.2 is the system OpenSSL's.
natsStatus ApplyTLS(natsOptions* opts, bool enable, bool skipVerify);

}  // namespace zc::queue::detail
