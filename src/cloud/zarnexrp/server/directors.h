// How requests are rewritten on their way into a site: the directors of the per-connection
// proxies (paths without the tunnel prefix, the user's token replaced by the VMS credentials the
// access check found, the cloud's own headers removed), the rewriting of the site's answers and
// the origin check of WebSocket upgrades.
#pragma once

#include <string>
#include <string_view>

#include "cloud/zarnexrp/util/streamproxy.h"
#include "cloud/zarnexrp/util/util.h"
#include "common/http/http.h"

namespace zc::zrp::server {

// "/" and the fourth "/"-part of the path ("/<instance>/<key>/<rest>" gives "/<rest>"); for device
// type 1 a leading "/rtspproxy" is removed from that.
std::string replacePath(std::string_view path, int64_t device_type);

// Whether a path sent into a site names one of the agent's own channels: its handshake paths
// (/_zarnexcloud), the cloud-client API (/api/v1/cc) or the new-connection call (/new-conn), each
// a whole leading run of segments. They are the back end's, through the internal API: the agent
// cannot tell a user's request from the back end's, so none of them is carried from the users'
// sides. A device's bridge and maintenance paths are not among them: users reach a device's
// bridge through the public side, by the device's access rule. The path is matched in every form a router may read it in: as sent and percent-decoded
// (up to four times), dot segments resolved or not, empty segments dropped, back slashes taken
// as slashes or not, a segment's ";" parameters (and a decoded "?", "#" or NUL) and its trailing
// dots and blanks dropped or not, in any letter case.
bool IsAgentOwnPath(std::string_view site_path);

// Whether a user's request path (as it came, with the tunnel prefix) reaches one of the agent's
// own channels once the prefix is removed, in the form of either device type.
bool ReachesAgentOwnPath(std::string_view request_path);

// Whether a user's request path reaches a device's bridge or maintenance paths (/api/v1/bridge,
// /maintain/api/v1/maintain) once the prefix is removed, matched as IsAgentOwnPath matches. Such
// a request is never a static file's, whatever its suffix: it needs a token and the device's
// access rule.
bool ReachesDeviceBridgePath(std::string_view request_path);

// The request's path as it was sent (escapes kept), the form the two above take.
std::string_view PathAsSent(const http::Request& r);

// The query without any authToken parameter, written back in sorted key order.
std::string QueryWithoutAuthToken(std::string_view raw_query);

// Sets Authorization from the request's VMS credentials: the token as Bearer, else Basic login
// and password when both are known, else none.
void SetVMSCredentials(http::Header& h, const Context& ctx);

void httpDirector(util::OutRequest& out, const http::Request& r);
void ccDirector(util::OutRequest& out, const http::Request& r);
// The raw head written into an RTSP stream.
void rtspDirector(util::RawRequest& out, const http::Request& r);
// Headers of the WebSocket handshake sent to the site.
void wsDirector(const http::Request& r, http::Header& handshake, bool optimization_disabled);
void modifyNBLRequest(http::Header& h, const Context& ctx);

Error httpProxyModifyResponse(util::InResponse& resp);

// The origin check of WebSocket upgrades: no Origin, or an Origin whose host (without port) is
// the request's host, the public host, the additional public host or one of the allowed origins.
bool CheckWebSocketOrigin(const http::Request& r, std::string_view public_host, std::string_view additional_host,
                          const std::vector<std::string>& allowed_origins);

}  // namespace zc::zrp::server
