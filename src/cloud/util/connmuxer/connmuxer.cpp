/*
 * Picks the multiplexer for a protocol word and hides which one runs behind a stream. GetMuxer
 * validates the word, then hands the connection to the matching adapter.
 */
#include "cloud/util/connmuxer/connmuxer.h"

#include "cloud/util/connmuxer/smux/muxer.h"
#include "cloud/util/connmuxer/yamux/muxer.h"

namespace zc::connmuxer {

Error MuxerParams::Validate() const {
  if (Protocol.empty()) return NewError("empty protocol");
  if (Protocol == kProtocolYamux || Protocol == kProtocolSmux) return {};
  return NewError(fmt::format("unsupported protocol: {}", Protocol));
}

Result<MuxerPtr> GetMuxer(netconn::ConnPtr conn, const std::string& protocol, bool is_client) {
  MuxerParams params{protocol, is_client};
  // Validation comes before conn is moved, so a bad word leaves the connection with the caller.
  if (auto err = params.Validate(); err) return Fail(Errorf("failed validate muxer params: {}", err));
  if (protocol == kProtocolSmux) return smuxmuxer::DefaultMuxer(std::move(conn), is_client);
  // Validate admits two words only, so what is not smux here is yamux.
  return yamuxmuxer::DefaultMuxer(std::move(conn), is_client);
}

bool SetReadyListener(const netconn::ConnPtr& stream, netconn::ReadyListener* l, uint64_t tag) {
  // A null stream fails both casts and ends in false.
  if (auto* y = dynamic_cast<yamux::Stream*>(stream.get())) return y->SetReadyListener(l, tag);
  if (auto* s = dynamic_cast<smux::Stream*>(stream.get())) return s->SetReadyListener(l, tag);
  return false;
}

}  // namespace zc::connmuxer
