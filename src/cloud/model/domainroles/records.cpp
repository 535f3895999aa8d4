#include "cloud/model/domainroles/records.h"

#include "cloud/model/globalroles/records.h"
#include "common/json/codec.h"

ZC_JSON_INSTANTIATE(zc::model::domainroles::UserNode);
ZC_JSON_INSTANTIATE(zc::model::domainroles::DomainNode);
ZC_JSON_INSTANTIATE(zc::model::domainroles::RoleNode);
ZC_JSON_INSTANTIATE(zc::model::domainroles::PolicyExt);
ZC_JSON_INSTANTIATE(zc::model::domainroles::Policy);
ZC_JSON_INSTANTIATE(zc::model::domainroles::VMSRoleName);
ZC_JSON_INSTANTIATE(zc::model::globalroles::UserPermissionResponse);
