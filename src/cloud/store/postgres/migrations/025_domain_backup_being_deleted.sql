-- A backup whose deletion has begun is marked so, in a transaction of its own, before its archives
-- are deleted one by one at the upload service; a restore of a marked backup is refused, and the
-- rows go once the archives are gone. The deletion thus holds no database connection while it
-- waits on the upload service.
-- +migrate Up
ALTER TABLE domain_backups ADD COLUMN is_being_deleted BOOLEAN NOT NULL DEFAULT false;

-- +migrate Down
ALTER TABLE domain_backups DROP COLUMN is_being_deleted;
