#include "cloud/model/watchlists.h"

#include "common/json/codec.h"

ZC_JSON_INSTANTIATE(zc::model::FaceListDescription);
ZC_JSON_INSTANTIATE(zc::model::FaceDescription);
ZC_JSON_INSTANTIATE(zc::model::FaceListDomainNodeBind);
ZC_JSON_INSTANTIATE(zc::model::FacePreview);
ZC_JSON_INSTANTIATE(zc::model::LPRList);
ZC_JSON_INSTANTIATE(zc::model::LPRListDomainNodeBind);
ZC_JSON_INSTANTIATE(zc::model::NumberInfo);
