#include "cloud/model/backup/backup.h"

#include "common/json/codec.h"

ZC_JSON_INSTANTIATE(zc::model::backup::DomainBackup);
ZC_JSON_INSTANTIATE(zc::model::backup::NodeBackup);
ZC_JSON_INSTANTIATE(zc::model::backup::DomainBackupRestoreTask);
ZC_JSON_INSTANTIATE(zc::model::backup::DomainMakeBackupTask);
ZC_JSON_INSTANTIATE(zc::model::backup::ScheduleStoreEntity);
