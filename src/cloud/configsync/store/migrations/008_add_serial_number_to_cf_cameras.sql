-- +migrate Up
ALTER TABLE cf_cameras ADD COLUMN IF NOT EXISTS serial_number TEXT NULL;

-- +migrate Down
ALTER TABLE cf_cameras DROP COLUMN IF EXISTS serial_number;
