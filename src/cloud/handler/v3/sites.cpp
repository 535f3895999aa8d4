// Sites, hosted containers and the platform calculator's lists over API version 3: a managed
// domain's sites listed, made, changed and deleted; its containers listed and their video devices
// added, changed and deleted; a spreadsheet read into devices for a form; archive encryption
// switched on and its password mailed; the calculator's detectors, resolutions and GPU models.
// The site service checks every right in the domain; the calculator lists are for any caller.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/handler/v3/access.h"
#include "cloud/handler/v3/handlers.h"
#include "cloud/model/audit.h"
#include "cloud/model/containers.h"
#include "cloud/model/site.h"
#include "cloud/service/calculator/service.h"
#include "cloud/service/site/excel.h"
#include "cloud/service/site/service.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/http/answer_budget.h"
#include "common/openapi/held.h"

namespace zc::v3 {

namespace {

bp::Site SiteRecord(const model::Site& s) {
  return {.Address = s.Address.value_or(""),
          .Contacts = s.Contacts.value_or(""),
          .Description = s.Description.value_or(""),
          .DomainId = s.DomainID,
          .Id = s.ID,
          .Name = s.Name};
}

loose::Value TextOrNullValue(const std::optional<std::string>& v) { return v ? loose::Value(*v) : loose::Value(); }

// ---- the request's devices as the site service takes them ----

model::VideoDeviceChannelParams ChannelParamsOf(const bp::ContainerVideoDeviceChannelParams& c) {
  model::VideoDeviceChannelParams out{.ID = c.Id, .Name = c.Name};  // the channel's VMS uid is not taken
  out.Streams.reserve(c.Streams.size());
  for (const auto& s : c.Streams) {
    out.Streams.push_back({.ID = s.Id,
                           .Bitrate = s.Bitrate,
                           .CodecName = s.CodecName,
                           .Resolution = s.Resolution,
                           .Detectors = s.Detectors,
                           .Fps = s.Fps});
  }
  return out;
}

template <class Device>
std::vector<model::VideoDeviceChannelParams> ChannelsOf(const Device& d) {
  std::vector<model::VideoDeviceChannelParams> out;
  out.reserve(d.Channels.size());
  for (const auto& c : d.Channels) out.push_back(ChannelParamsOf(c));
  return out;
}

model::ModifyContainerVideoDevicesParams ModifyParamsOf(const bp::ContainerVideoDevicesChanges& b) {
  model::ModifyContainerVideoDevicesParams out;
  if (b.Added) {
    for (const auto& d : *b.Added) {
      out.Added.push_back({.ArchiveDepthDays = d.ArchiveDepthDays,
                           .ChannelsCount = static_cast<int64_t>(d.Channels.size()),
                           .ID = d.Id,
                           .PercentRecordsPerDay = d.PercentRecordsPerDay,
                           .Channels = ChannelsOf(d),
                           .Type = d.Type,
                           .VmsUID = d.VmsUid,
                           .Name = d.Name});
    }
  }
  if (b.Changed) {
    for (const auto& d : *b.Changed) {
      out.Changed.push_back({.ArchiveDepthDays = d.ArchiveDepthDays,
                             .ID = d.Id,
                             .Name = d.Name,
                             .PercentRecordsPerDay = d.PercentRecordsPerDay,
                             .Channels = ChannelsOf(d)});
    }
  }
  if (b.Deleted) out.Deleted = *b.Deleted;
  return out;
}

// ---- the answers ----

bp::StreamParams StreamRecord(const model::ContainerVideoDeviceStream& s) {
  return {.Bitrate = s.Bitrate, .CodecName = s.Codec, .Detectors = s.Detectors, .Fps = s.FPS, .Id = s.ID,
          .Resolution = s.Resolution};
}

bp::ContainerVideoDeviceParams StoredDeviceRecord(const model::ContainerVideoDevice& d) {
  bp::ContainerVideoDeviceParams out{.ArchiveDepthDays = d.ArchiveDepthDays,
                                     .CreateTime = d.CreateTime,
                                     .Id = d.ID,
                                     .Name = d.Name,
                                     .PercentRecordsPerDay = d.PercentRecordsPerDay,
                                     .Type = d.Type,
                                     .VmsUid = d.VmsUID.value_or("")};
  out.Channels.reserve(d.Channels.size());
  for (const auto& c : d.Channels) {
    if (!c) continue;
    bp::ContainerVideoDeviceChannelParams ch{.Id = c->ID, .Name = c->Name, .VmsUid = c->VmsUID.value_or("")};
    ch.Streams.reserve(c->Streams.size());
    for (const auto& s : c->Streams) {
      if (s) ch.Streams.push_back(StreamRecord(*s));
    }
    out.Channels.push_back(std::move(ch));
  }
  return out;
}

std::vector<bp::Container> ContainerRecords(const std::vector<model::Container>& containers) {
  std::vector<bp::Container> out;
  out.reserve(containers.size());
  for (const auto& c : containers) {
    bp::Container rec{.ArchiveEncrypted = c.ArchiveEncrypted,
                      .CreatedCamerasCount = c.CreatedCamerasCount,
                      .Id = c.ID,
                      .Name = c.Name,
                      .ObjectsLimitExceededTime = c.ObjectsLimitExceededTime,
                      .Status = std::string(model::ToString(c.Status)),
                      .VmsNodeName = c.VMSNodeName};
    if (c.ErrorKey || c.ErrorDescription) {
      rec.Error = bp::ContainerError{.Description = c.ErrorDescription.value_or(""), .Key = c.ErrorKey.value_or("")};
    }
    rec.VideoDevices.reserve(c.VideoDevices.size());
    for (const auto& d : c.VideoDevices) {
      if (d) rec.VideoDevices.push_back(StoredDeviceRecord(*d));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// A device read from a spreadsheet: the form's record, without a create time.
bp::ContainerVideoDeviceParams ImportedDeviceRecord(const model::VideoDeviceParams& d) {
  bp::ContainerVideoDeviceParams out{.ArchiveDepthDays = d.ArchiveDepthDays,
                                     .Id = d.ID,
                                     .Name = d.Name,
                                     .PercentRecordsPerDay = d.PercentRecordsPerDay,
                                     .Type = d.Type,
                                     .VmsUid = d.VmsUID};
  out.Channels.reserve(d.Channels.size());
  for (const auto& c : d.Channels) {
    bp::ContainerVideoDeviceChannelParams ch{.Id = c.ID, .Name = c.Name, .VmsUid = c.VmsUID};
    ch.Streams.reserve(c.Streams.size());
    for (const auto& s : c.Streams) {
      ch.Streams.push_back({.Bitrate = s.Bitrate, .CodecName = s.CodecName, .Detectors = s.Detectors, .Fps = s.Fps,
                            .Id = s.ID, .Resolution = s.Resolution});
    }
    out.Channels.push_back(std::move(ch));
  }
  return out;
}

}  // namespace

// ---- sites ----

zc::openapi::Response backendV3Handlers::ListDomainSites(zc::openapi::RequestContext& ctx,
                                                         bp::ListDomainSitesRequestObject request) {
  auto sites = services_.sites;
  if (!sites) return NotImplemented(ctx, "ListDomainSites");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListDomainSites");
  auto user = getUserFromRequestCtx(ctx);
  auto list = sites->ListSites(*dbctx, *user, request.DomainId);
  if (!list) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list domain sites", list.error()));
  std::vector<bp::Site> out;
  out.reserve(list->size());
  for (const auto& s : *list) out.push_back(SiteRecord(s));
  return std::make_unique<bp::ListDomainSites200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::CreateDomainSite(zc::openapi::RequestContext& ctx,
                                                          bp::CreateDomainSiteRequestObject request) {
  auto sites = services_.sites;
  if (!sites) return NotImplemented(ctx, "CreateDomainSite");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateDomainSite");
  auto user = getUserFromRequestCtx(ctx);
  // Texts longer than a site keeps are refused by the body's rules, before anything is audited.
  if (Error err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  const auto& b = request.Body;
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.site.create", false);
  audit.Msg().SetDomainID(request.DomainId);
  audit.Msg()
      .WithAdditionalParam("site name", loose::Value(b.Name))
      .WithAdditionalParam("address", TextOrNullValue(b.Address))
      .WithAdditionalParam("description", TextOrNullValue(b.Description))
      .WithAdditionalParam("contacts", TextOrNullValue(b.Contacts));
  auto site = sites->CreateSite(*dbctx, *user, request.DomainId,
                                {.Address = b.Address, .Contacts = b.Contacts, .Description = b.Description, .Name = b.Name});
  audit.Done(site ? Error() : site.error());
  if (!site) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create site", site.error()));
  return std::make_unique<bp::CreateDomainSite201JSONResponse>(SiteRecord(*site));
}

zc::openapi::Response backendV3Handlers::UpdateDomainSite(zc::openapi::RequestContext& ctx,
                                                          bp::UpdateDomainSiteRequestObject request) {
  auto sites = services_.sites;
  if (!sites) return NotImplemented(ctx, "UpdateDomainSite");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateDomainSite");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  const auto& b = request.Body;
  // The service names the site, its former values and its domain in the record.
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.site.update", true);
  Error err = sites->UpdateSite(*dbctx, *user, request.SiteId,
                                {.Address = b.Address, .Contacts = b.Contacts, .Description = b.Description, .Name = b.Name});
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update site", err));
  return std::make_unique<bp::UpdateDomainSite200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteDomainSite(zc::openapi::RequestContext& ctx,
                                                          bp::DeleteDomainSiteRequestObject request) {
  auto sites = services_.sites;
  if (!sites) return NotImplemented(ctx, "DeleteDomainSite");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteDomainSite");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.site.delete", true);
  Error err = sites->DeleteSite(*dbctx, *user, request.SiteId);
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete site", err));
  return std::make_unique<bp::DeleteDomainSite200Response>();
}

// ---- containers ----

zc::openapi::Response backendV3Handlers::ModifyContainerVideoDevices(zc::openapi::RequestContext& ctx,
                                                                     bp::ModifyContainerVideoDevicesRequestObject request) {
  auto sites = services_.sites;
  if (!sites) return NotImplemented(ctx, "ModifyContainerVideoDevices");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ModifyContainerVideoDevices");
  const RequestMeta meta = getMetaFromRequest(ctx.request);
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  // The container operations append the records of the devices they add, change and remove; every
  // record goes out with the caller, whatever the outcome.
  auto records = std::make_shared<model::AuditArray>();
  dbctx->AddValueToContext(kAuditArrayContextKey, records);
  auto containers = sites->ModifyContainerVideoDevices(*dbctx, *user, request.Body.DomainId,
                                                       ModifyParamsOf(request.Body.VideoDevices));
  records->SetBasicParams(user.get(), meta.TimeZone, meta.IP);
  if (services_.audit) services_.audit->LogUserActions(*dbctx, *records);
  if (!containers) return handleError(dbctx->GetContext(), containers.error());
  return std::make_unique<bp::ModifyContainerVideoDevices200JSONResponse>(ContainerRecords(*containers));
}

zc::openapi::Response backendV3Handlers::ListDomainContainers(zc::openapi::RequestContext& ctx,
                                                              bp::ListDomainContainersRequestObject request) {
  auto sites = services_.sites;
  if (!sites) return NotImplemented(ctx, "ListDomainContainers");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListDomainContainers");
  auto user = getUserFromRequestCtx(ctx);
  auto containers = sites->ListContainersByDomainID(*dbctx, *user, request.DomainId);
  if (!containers) return handleError(dbctx->GetContext(), containers.error());
  return std::make_unique<bp::ListDomainContainers200JSONResponse>(ContainerRecords(*containers));
}

zc::openapi::Response backendV3Handlers::GetVideoDevicesFromExcel(zc::openapi::RequestContext& ctx,
                                                                  bp::GetVideoDevicesFromExcelRequestObject request) {
  auto sites = services_.sites;
  if (!sites) return NotImplemented(ctx, "GetVideoDevicesFromExcel");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetVideoDevicesFromExcel");
  auto user = getUserFromRequestCtx(ctx);
  // The server stopped reading a body past the route's limit: refused as the reader refuses one.
  if (ctx.request.body_over_limit) return handleError(dbctx->GetContext(), service::site::TooBigImportFileError());
  // A small workbook can name tens of thousands of channels, each read, kept and answered in
  // full (some 100 MB at the file's bounds): each import holds a quarter of the process's budget
  // of large answers from its read until its answer has left, so that imports at once wait
  // their turn rather than add up.
  const auto& budget = http::ProcessAnswerBudget();
  auto share = budget->Take(ctx.Context(), budget->Limit() / 4);
  if (!share) return handleError(dbctx->GetContext(), share.error());
  // The body is the workbook itself, whatever its announced type.
  auto devices = sites->GetVideoDevicesFromExcel(*dbctx, *user, request.Body.Data());
  if (!devices) return handleError(dbctx->GetContext(), devices.error());
  std::vector<bp::ContainerVideoDeviceParams> out;
  out.reserve(devices->size());
  for (const auto& d : *devices) out.push_back(ImportedDeviceRecord(d));
  devices->clear();
  devices->shrink_to_fit();
  return zc::openapi::Held(std::move(*share),
                           std::make_unique<bp::GetVideoDevicesFromExcel200JSONResponse>(std::move(out)));
}

zc::openapi::Response backendV3Handlers::SetDomainContainersArchivePassword(
    zc::openapi::RequestContext& ctx, bp::SetDomainContainersArchivePasswordRequestObject request) {
  auto sites = services_.sites;
  if (!sites) return NotImplemented(ctx, "SetDomainContainersArchivePassword");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SetDomainContainersArchivePassword");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = sites->EncryptDomainContainersArchives(*dbctx, *user, request.DomainId)) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::SetDomainContainersArchivePassword200Response>();
}

zc::openapi::Response backendV3Handlers::SendDomainContainersArchivePassword(
    zc::openapi::RequestContext& ctx, bp::SendDomainContainersArchivePasswordRequestObject request) {
  auto sites = services_.sites;
  if (!sites) return NotImplemented(ctx, "SendDomainContainersArchivePassword");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SendDomainContainersArchivePassword");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = sites->SendDomainContainersArchivePassword(*dbctx, *user, request.DomainId)) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::SendDomainContainersArchivePassword200Response>();
}

// ---- the platform calculator's lists ----

zc::openapi::Response backendV3Handlers::GetCalcDetectors(zc::openapi::RequestContext& ctx,
                                                          bp::GetCalcDetectorsRequestObject) {
  auto calc = services_.calculator;
  if (!calc) return NotImplemented(ctx, "GetCalcDetectors");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetCalcDetectors");
  auto list = calc->GetDetectors(*dbctx);
  if (!list) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get detectors", list.error()));
  std::vector<bp::Detector> out;
  out.reserve(list->size());
  for (const auto& d : *list) {
    out.push_back({.Definition = d.Definition,
                   .Experimental = d.Experimental,
                   .Id = d.ID,
                   .NoneDetector = d.NoneDetector,
                   .X32Available = d.X32Available,
                   .X64Available = d.X64Available});
  }
  return std::make_unique<bp::GetCalcDetectors200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::GetCalcResolutions(zc::openapi::RequestContext& ctx,
                                                            bp::GetCalcResolutionsRequestObject) {
  auto calc = services_.calculator;
  if (!calc) return NotImplemented(ctx, "GetCalcResolutions");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetCalcResolutions");
  auto list = calc->GetResolutions(*dbctx);
  if (!list) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get resolutions", list.error()));
  std::vector<bp::Resolution> out;
  out.reserve(list->size());
  for (const auto& r : *list) {
    out.push_back({.Definition = r.Definition,
                   .Height = r.Height,
                   .Id = r.ID,
                   .Multiplication = r.Multiplication,
                   .Resolution = r.ResolutionName,
                   .Width = r.Width});
  }
  return std::make_unique<bp::GetCalcResolutions200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::GetCalcGPUModels(zc::openapi::RequestContext& ctx,
                                                          bp::GetCalcGPUModelsRequestObject) {
  auto calc = services_.calculator;
  if (!calc) return NotImplemented(ctx, "GetCalcGPUModels");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetCalcGPUModels");
  auto list = calc->GetGPUModels(*dbctx);
  if (!list) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get GPU models", list.error()));
  return std::make_unique<bp::GetCalcGPUModels200JSONResponse>(std::move(*list));
}

}  // namespace zc::v3
