-- +migrate Up
ALTER TABLE IF EXISTS cf_cameras ADD COLUMN IF NOT EXISTS history_time TIMESTAMP WITH TIME ZONE NULL;
ALTER TABLE IF EXISTS cf_detectors ADD COLUMN IF NOT EXISTS history_time TIMESTAMP WITH TIME ZONE NULL;
ALTER TABLE IF EXISTS cf_archives ADD COLUMN IF NOT EXISTS history_time TIMESTAMP WITH TIME ZONE NULL;
DELETE FROM cf_cameras WHERE history_time IS NOT NULL;
DELETE FROM cf_detectors WHERE history_time IS NOT NULL;
DELETE FROM cf_archives WHERE history_time IS NOT NULL;
ALTER TABLE IF EXISTS cf_cameras DROP COLUMN IF EXISTS history_time;
ALTER TABLE IF EXISTS cf_detectors DROP COLUMN IF EXISTS history_time;
ALTER TABLE IF EXISTS cf_archives DROP COLUMN IF EXISTS history_time;
CREATE UNIQUE INDEX IF NOT EXISTS cf_cameras_domain_id_access_point_idx ON cf_cameras (domain_id, access_point);
CREATE INDEX IF NOT EXISTS cf_detectors_domain_id_idx ON cf_detectors (domain_id);

-- +migrate Down
