/*
 * Collects the service's parts in one Parts value and moves it into the Uploader as the last step,
 * so a caller gets either a service with each part set or an error.
 */
#include "uploader/service/uploader.h"

namespace zc::uploader::service {

Result<std::shared_ptr<Uploader>> Init(const config::Config& cfg, const Context& stop) {
  Parts p;
  p.cfg = cfg;
  p.log = config::InitLogger(cfg);
  p.log.WithField("cfg", log::RawJSON{config::MaskedJSON(cfg)}).Debug("Init in progress");
  // Signs keyed with an empty or short secret prove nothing: stop before anything is opened.
  if (auto err = authorizer::CheckSignSecret(cfg); err) return Fail(err);
  auto st = storage::NewStorage(cfg);
  if (!st) return Fail(st.error());
  p.storage = std::move(*st);
  p.metrics = metrics::InitUploaderMetrics();
  auto repo = repository::New(cfg, p.log, stop);
  if (!repo) return Fail(repo.error());
  p.repository = std::move(*repo);
  // Shares the store, repository and metrics already held in p, so those three steps must come
  // first.
  auto thumbs = thumbnailer::NewThumbnailer(p.log, cfg, {.storage = p.storage, .repository = p.repository,
                                                         .metrics = p.metrics});
  if (!thumbs) return Fail(thumbs.error());
  p.thumbnailer = std::move(*thumbs);
  auto auth = authorizer::NewAuthorizer(cfg);
  // No Uploader exists yet whose Shutdown would close the thumbnailer, so it is closed here; its
  // own error is dropped to return the authorizer's.
  if (!auth) {
    (void)p.thumbnailer->CloseThumbnailer();
    return Fail(auth.error());
  }
  p.authorizer = std::move(*auth);
  return std::make_shared<Uploader>(std::move(p));
}

}  // namespace zc::uploader::service
