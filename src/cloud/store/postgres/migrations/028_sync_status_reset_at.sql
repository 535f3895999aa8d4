-- When a forced resync last set a server's version back to the zero time. A pull computed before
-- the resync may report its version after it; that report would put the pre-resync version back
-- and the full state would never be sent. A report is taken only when its version is later than
-- this moment. Each column has the type of its table's domain_version, so the two compare as they
-- are stored. Rows from before this column read NULL, and their reports are taken as before.
-- +migrate Up
ALTER TABLE zn_sync_lpr ADD COLUMN reset_at TIMESTAMPTZ;
ALTER TABLE zn_sync_faces ADD COLUMN reset_at TIMESTAMP WITHOUT TIME ZONE;

-- +migrate Down
ALTER TABLE zn_sync_faces DROP COLUMN reset_at;
ALTER TABLE zn_sync_lpr DROP COLUMN reset_at;
