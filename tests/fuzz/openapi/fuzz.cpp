// The frame generated from an OpenAPI 3 document as a client meets it: path, query and header
// parameters bound by their types and styles (required, repeated, comma lists, exploded lists,
// plain flags), JSON, form and multipart bodies decoded into records, security schemes before
// binding, and the answers written from what was bound. The first byte picks the route; the rest
// gives the parts of the request. The route table is the small document of the frame's own tests.
//
// What must hold besides "no crash, no sanitizer report": every answer has a status between 200
// and 599, and a record the frame wrote back (the created pet) decodes again to the same answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/http/http.h"
#include "common/http/router.h"
#include "common/http/target.h"
#include "common/openapi/bind.h"
#include "support/pet_schemes.h"
#include "tests/fuzz/openapi/pets.h"

namespace {

using Schemes = zc::testing::PetSchemes<zc::pets::AuthMiddleWares>;

// Answers with what was bound.
class Echo final : public zc::pets::StrictServerInterface {
 public:
  zc::openapi::Response ListPets(zc::openapi::RequestContext&, zc::pets::ListPetsRequestObject req) override {
    const auto& p = req.Params;
    zc::pets::Pet pet{.Id = p.Limit, .Name = p.Name.value_or("")};
    if (p.XRequestId) pet.Tag = *p.XRequestId;
    std::map<std::string, std::string> labels;
    if (p.Ids) for (size_t i = 0; i < p.Ids->size(); ++i) labels["id" + std::to_string(i)] = std::to_string((*p.Ids)[i]);
    if (p.Tags) for (size_t i = 0; i < p.Tags->size(); ++i) labels["tag" + std::to_string(i)] = (*p.Tags)[i];
    if (p.Deep) labels["deep"] = "true";
    pet.Labels = std::move(labels);
    return std::make_unique<zc::pets::ListPets200JSONResponse>(zc::pets::PetList{std::move(pet)});
  }
  zc::openapi::Response CreatePet(zc::openapi::RequestContext&, zc::pets::CreatePetRequestObject req) override {
    return std::make_unique<zc::pets::CreatePet201JSONResponse>(std::move(req.Body));
  }
  zc::openapi::Response GetPet(zc::openapi::RequestContext&, zc::pets::GetPetRequestObject req) override {
    return std::make_unique<zc::pets::GetPet200JSONResponse>(zc::pets::Pet{.Id = req.PetId, .Name = "<b>&"});
  }
  zc::openapi::Response CheckPet(zc::openapi::RequestContext&, zc::pets::CheckPetRequestObject) override {
    return std::make_unique<zc::pets::CheckPet200Response>();
  }
  zc::openapi::Response DeletePet(zc::openapi::RequestContext&, zc::pets::DeletePetRequestObject) override {
    return std::make_unique<zc::pets::DeletePet204Response>();
  }
  zc::openapi::Response UploadPhoto(zc::openapi::RequestContext&, zc::pets::UploadPhotoRequestObject req) override {
    (void)req.Body;
    return std::make_unique<zc::pets::UploadPhoto200Response>();
  }
  zc::openapi::Response GetPetCard(zc::openapi::RequestContext&, zc::pets::GetPetCardRequestObject req) override {
    auto resp = std::make_unique<zc::pets::GetPetCard200ApplicationpdfResponse>();
    resp->Body.data = "%PDF-" + std::to_string(req.PetId);
    resp->ContentLength = static_cast<int64_t>(resp->Body.data.size());
    return resp;
  }
  zc::openapi::Response Adopt(zc::openapi::RequestContext&, zc::pets::AdoptRequestObject req) override {
    auto resp = std::make_unique<zc::pets::Adopt303Response>();
    resp->Headers.Location = "/pets/" + std::to_string(req.Body.PetId.value_or(0)) + "?n=" + req.Body.Name.value_or("");
    return resp;
  }
};

const zc::http::Router& TheRouter() {
  static const zc::http::Router* router = [] {
    static Schemes schemes;
    static Echo echo;
    auto* r = new zc::http::Router();
    zc::pets::RegisterHandlersWithOptions(r->Group(""), schemes, echo, {.base_url = "/api/test"});
    return r;
  }();
  return *router;
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct Shape {
  const char* method;
  const char* prefix;  // the input's text follows
  const char* authorization;
  const char* content_type;
};
constexpr Shape kShapes[] = {
    {"GET", "/api/test/pets?", "keeper", ""},
    {"POST", "/api/test/pets", "shop", "application/json"},
    {"POST", "/api/test/pets", "shop", ""},
    {"GET", "/api/test/pets/", "keeper", ""},
    {"HEAD", "/api/test/pets/", "", ""},
    {"DELETE", "/api/test/pets/", "shop", ""},
    {"POST", "/api/test/pets/1/photo", "", "multipart/form-data; boundary=b"},
    {"GET", "/api/test/pets/", "", ""},
    {"POST", "/api/test/adopt", "", "application/x-www-form-urlencoded"},
    {"POST", "/api/test/adopt?", "", "multipart/form-data; boundary=b"},
    {"GET", "/api/test/pets/list", "", ""},
};

// A request as the server reads it; nullopt for a target the server refuses.
std::optional<zc::http::Request> MakeRequest(const std::string& method, const std::string& target) {
  zc::http::Request r;
  r.method = method;
  r.target = target;
  r.remote_addr = "127.0.0.1:40000";
  if (!zc::http::ReadTarget(r)) return std::nullopt;
  return r;
}

zc::http::ResponseRecorder Serve(zc::http::Request& r) {
  zc::http::ResponseRecorder w;
  TheRouter().ServeHTTP(w, r);
  if (w.Code() < 200 || w.Code() > 599) Fail("answered with status " + std::to_string(w.Code()) + ": " + r.target);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Shape& shape = in.PickValueInArray(kShapes);
  auto made = MakeRequest(shape.method, shape.prefix + in.ConsumeRandomLengthString(256));
  if (!made) return 0;
  zc::http::Request& r = *made;
  if (*shape.authorization) r.header.Set("Authorization", shape.authorization);
  if (*shape.content_type) r.header.Set("Content-Type", shape.content_type);
  for (int h = in.ConsumeIntegralInRange(0, 3); h > 0; --h) {
    r.header.Add(in.PickValueInArray({"X-Request-Id", "Content-Type", "Accept", "Authorization"}),
                 in.ConsumeRandomLengthString(64));
  }
  r.body = in.ConsumeRemainingBytesAsString();
  zc::http::Request again = r;
  auto w = Serve(r);

  // The created pet, sent again, comes back as it was written.
  if (w.Code() == 201 && std::string_view(shape.prefix) == "/api/test/pets") {
    again.header.Set("Content-Type", "application/json");
    again.body = w.Body();
    auto w2 = Serve(again);
    if (w2.Code() != 201 || w2.Body() != w.Body()) {
      Fail("a written pet reads back otherwise:\n" + w.Body() + "\n" + std::to_string(w2.Code()) + " " + w2.Body());
    }
  }
  return 0;
}
