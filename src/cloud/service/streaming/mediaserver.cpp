#include "cloud/service/streaming/mediaserver.h"

#include <string>
#include <utility>
#include <vector>

#include "cloud/errors/entity.h"
#include "cloud/service/streaming/boilerplate/api_client.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/http/http.h"
#include "common/httpclient/client.h"
#include "common/io/io.h"
#include "common/unavailable.h"

namespace zc::service::streaming {

namespace {

namespace bp = zc::service::streaming::boilerplate;
namespace ms = zc::model::streaming;

// Takes an answer's body up to a limit; beyond it the exchange fails.
class CappedBody final : public io::Writer {
 public:
  explicit CappedBody(int64_t limit) : limit_(limit) {}
  Error Write(std::string_view data) override {
    if (static_cast<int64_t>(bytes_.size() + data.size()) > limit_) {
      overflowed_ = true;
      return Errorf("media server answer larger than {} bytes", limit_);
    }
    bytes_.append(data);
    return Error();
  }
  std::string& Bytes() { return bytes_; }
  bool Overflowed() const { return overflowed_; }

 private:
  int64_t limit_;
  std::string bytes_;
  bool overflowed_ = false;
};

// The text with every occurrence of the secrets replaced by "***".
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
  }
  return text;
}

// An error whose text is another's with the secrets masked; it keeps that error's causes, so a
// caller still recognises a cancellation or a time-out.
class MaskedError final : public ErrorImpl {
 public:
  MaskedError(const Error& err, const std::vector<std::string>& secrets)
      : text_(MaskSecrets(err.Message(), secrets)), causes_(err.Causes()) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

Error Masked(const Error& err, const std::vector<std::string>& secrets) {
  return Error(std::make_shared<MaskedError>(err, secrets));
}

// The forms in which a path's name can appear in a text.
std::vector<std::string> PathSecrets(std::string_view pathName) {
  return {http::PathEscape(pathName), std::string(pathName)};
}

// A media server that could not be reached or answered in time, or that failed on its side, says
// nothing about the request: the error carries zc::ErrUnavailable() beside its own causes, its
// text unchanged. An answer beyond the size limit is no such outage.
Error Unreachable(const Error& err) { return WrapWithText(err.Message(), {err, ErrUnavailable()}); }

// An answer the back end cannot use (a redirect, a refusal, a body that is not what the call
// answers, one beyond the size limit): the error carries ErrBadMediaServerAnswer() beside its own
// causes, its text unchanged.
Error BadAnswer(const Error& err) { return WrapWithText(err.Message(), {err, ErrBadMediaServerAnswer()}); }

Error BadStatus(int status, std::string_view body) {
  Error err = Errorf("got bad http status code: {} with body: {}", status, body);
  return status >= 500 ? Unreachable(err) : BadAnswer(err);
}

// The kicks of the publishers of other kinds than RTMP: the kind, the kick's name in texts and the
// call.
using KickCall = Result<httpclient::Response> (bp::Client::*)(const zc::Context&, const std::string&,
                                                               const std::vector<zc::openapi::RequestEditorFn>&) const;
struct OwnKick {
  std::string_view kind, what;
  KickCall call;
};
constexpr OwnKick kOwnKicks[] = {
    {"rtspSession", "rtsp session", &bp::Client::RtspSessionsKick},
    {"rtspsSession", "rtsps session", &bp::Client::RtspsSessionsKick},
    {"srtConn", "srt conn", &bp::Client::SrtConnsKick},
    {"webRTCSession", "webrtc session", &bp::Client::WebrtcSessionsKick},
};

const OwnKick* OwnKickOf(std::string_view kind) {
  for (const auto& k : kOwnKicks) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// Whether the body, less the blanks before it, opens a JSON object.
bool OpensObject(std::string_view body) {
  const size_t at = body.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && body[at] == '{';
}

class HttpMediaServer final : public ms::MediaServerHttpClient {
 public:
  HttpMediaServer(std::shared_ptr<bp::Client> cli, int64_t max_answer_bytes)
      : cli_(std::move(cli)), max_answer_bytes_(max_answer_bytes) {}

  Result<ms::StreamInfo> GetStreamInfo(const zc::Context& ctx, const std::string& pathName) override {
    CappedBody body(max_answer_bytes_);
    auto raw = cli_->PathsGet(ctx, pathName, {sinkInto(body)});
    if (!raw) {
      Error err = errorsutil::WrapErr("failed exec get path http request", Masked(raw.error(), PathSecrets(pathName)));
      return Fail(body.Overflowed() ? BadAnswer(err) : Unreachable(err));
    }
    keepBody(*raw, body);
    return ReadPathAnswer(*raw, pathName);
  }

  Error DeleteRtmpStream(const zc::Context& ctx, const std::string& id) override {
    CappedBody body(max_answer_bytes_);
    auto raw = cli_->RtmpConnsKick(ctx, id, {sinkInto(body)});
    if (!raw) {
      Error err = errorsutil::WrapErr("failed exec kick rtmp conn http request", raw.error());
      return body.Overflowed() ? BadAnswer(err) : Unreachable(err);
    }
    keepBody(*raw, body);
    return ReadKickAnswer(*raw);
  }

  Error KickPublisher(const zc::Context& ctx, const ms::StreamSource& source) override {
    const OwnKick* kick = OwnKickOf(source.Type);
    if (!kick) return Errorf("the media server has no kick for stream source: {}", source.Type);
    CappedBody body(max_answer_bytes_);
    auto raw = ((*cli_).*(kick->call))(ctx, source.ID, {sinkInto(body)});
    if (!raw) {
      Error err = errorsutil::WrapErr(fmt::format("failed exec kick {} http request", kick->what), raw.error());
      return body.Overflowed() ? BadAnswer(err) : Unreachable(err);
    }
    keepBody(*raw, body);
    return ReadKickAnswer(*raw, kick->what);
  }

 private:
  // The answer's body goes into the capped buffer as it arrives.
  static zc::openapi::RequestEditorFn sinkInto(CappedBody& body) {
    return [&body](const zc::Context&, httpclient::Request& req) {
      req.body_sink = &body;
      return Error();
    };
  }
  // A success answer's body went to the buffer; other answers keep theirs (at most 64 KiB).
  static void keepBody(httpclient::Response& resp, CappedBody& body) {
    if (resp.body.empty()) resp.body = std::move(body.Bytes());
  }

  std::shared_ptr<bp::Client> cli_;
  int64_t max_answer_bytes_;
};

}  // namespace

const Error& ErrBadMediaServerAnswer() {
  static const Error& err = *new Error(NewError("the media server's answer cannot be used"));
  return err;
}

Result<ms::StreamInfo> ReadPathAnswer(const httpclient::Response& resp, std::string_view pathName) {
  auto parsed = bp::ParsePathsGetResponse(resp);
  if (!parsed) {
    return Fail(BadAnswer(errorsutil::WrapErr("failed read and parse get path http response",
                                              Masked(parsed.error(), PathSecrets(pathName)))));
  }
  const int status = parsed->StatusCode();
  if (status == 404) return Fail(model::ErrEntityNotFound());
  if (status != 200) return Fail(BadStatus(status, MaskSecrets(parsed->Body, PathSecrets(pathName))));
  // A 200 that is no path record (another web server's page, an empty body, JSON of another
  // shape) tells nothing of the path: the media server's answer is bad, not "nobody publishes".
  if (!parsed->JSON200 || !OpensObject(parsed->Body)) {
    const std::string type(resp.header.Get("Content-Type"));
    return Fail(BadAnswer(Errorf("got a 200 answer that is no path record: content type \"{}\", {} bytes of body",
                                 type.size() > 100 ? type.substr(0, 100) : type, parsed->Body.size())));
  }
  ms::StreamInfo info;
  {
    const bp::Path& p = *parsed->JSON200;
    info.BytesReceived = p.BytesReceived.value_or(0);
    info.BytesSent = p.BytesSent.value_or(0);
    info.Key = p.Name.value_or("");
    info.Ready = p.Ready.value_or(false);
    info.ReadyTime = p.ReadyTime.value_or("");
    info.Tracks = p.Tracks.value_or(std::vector<std::string>{});
    if (p.Source) {
      info.Source = std::make_shared<ms::StreamSource>(
          ms::StreamSource{.ID = p.Source->Id.value_or(""), .Type = p.Source->Type.value_or("")});
    }
  }
  return info;
}

Error ReadKickAnswer(const httpclient::Response& resp, std::string_view what) {
  // Every kick answers in the same form: the RTMP connections' parser reads them all.
  auto parsed = bp::ParseRtmpConnsKickResponse(resp);
  if (!parsed) {
    return BadAnswer(errorsutil::WrapErr(fmt::format("failed read and parse kick {} http response", what), parsed.error()));
  }
  const int status = parsed->StatusCode();
  if (status == 404) return model::ErrEntityNotFound();
  if (status != 200) return BadStatus(status, parsed->Body);
  return Error();
}

bool HasOwnKick(std::string_view sourceType) { return OwnKickOf(sourceType) != nullptr; }

std::shared_ptr<ms::MediaServerHttpClient> NewMediaServerHttpClient(std::string_view address, MediaServerOptions options) {
  // Its own transport: the idle connections to the one media-server host are kept for reuse.
  auto sender = std::make_shared<const httpclient::Client>(httpclient::ClientOptions{
      .timeout = options.timeout, .follow_redirects = false, .transport = httpclient::NewTransport({})});
  const std::string base = "http://" + std::string(address);
  auto cli = bp::Client::New(base, {zc::openapi::WithHTTPClient(sender)});
  if (!cli) {  // the option cannot fail; a base URL that does not parse fails each request instead
    auto bare = std::make_shared<bp::Client>();
    bare->Server = base + "/";
    bare->Doer = sender;
    cli = bare;
  }
  return std::make_shared<HttpMediaServer>(*cli, options.max_answer_bytes);
}

}  // namespace zc::service::streaming
