// Confirmation tokens: single-use random texts kept in the store.
#include "cloud/services/auth/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/random.h"

namespace zc::services::auth {

namespace {
constexpr size_t kConfirmTokenLength = 32;
}

Result<model::TokenConfirm> CreateEmailConfirmTokenWithTTL(store::Store& store, model::DBContext& ctx,
                                                           const CreateTokenConfirmParams& params) {
  auto token = util::GenerateRandomString(kConfirmTokenLength);
  if (!token) return Fail(token.error());
  model::TokenConfirm rec;
  rec.Created = params.Created;
  rec.TTL = params.TTL.count();
  rec.Email = params.Email;
  rec.Password = params.Password;
  if (params.PhoneNumber) rec.PhoneNumber = params.PhoneNumber;
  rec.Token = std::move(*token);
  rec.TokenType = params.TokenType;
  rec.TokenStatus = std::string(model::TokenStatusCreated);
  rec.Locale = params.Locale;
  rec.Name = params.Name;
  rec.Surname = params.Surname;
  rec.TimeZone = params.TimeZone;
  if (auto err = store.CreateToken(ctx, rec)) return Fail(err);
  return rec;
}

}  // namespace zc::services::auth
