#include "cloud/model/claims.h"

#include "common/json/codec.h"

ZC_JSON_INSTANTIATE(zc::model::ZarnexRerozClaims);
ZC_JSON_INSTANTIATE(zc::model::OAuthTokens);
