-- +migrate Up
ALTER TABLE cf_cameras ADD COLUMN IF NOT EXISTS enabled bool DEFAULT TRUE;

-- +migrate Down
ALTER TABLE cf_cameras DROP COLUMN IF EXISTS enabled;
