#include "cloud/service/helper/response_fields.h"

#include "common/json/codec.h"

ZC_JSON_INSTANTIATE(zc::service::helper::CommonResponseFields);
ZC_JSON_INSTANTIATE(zc::service::helper::CommonPageResponseFields);
