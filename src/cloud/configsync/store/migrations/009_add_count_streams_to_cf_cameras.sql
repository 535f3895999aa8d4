-- +migrate Up
ALTER TABLE cf_cameras ADD COLUMN IF NOT EXISTS count_streams INTEGER NULL DEFAULT 0;

-- +migrate Down
ALTER TABLE cf_cameras DROP COLUMN IF EXISTS count_streams;
