-- A role-sync record is marked sent before the push that carries it goes to the domain's VMS. A
-- push can reach the VMS and still be taken as failed (its answer lost with the tunnel, or the
-- marking as applied refused by a database that went away), so its records stay pending although
-- the VMS may hold them. A later record of the opposite state (a link withdrawn, a user removed)
-- must then be told to the VMS rather than cancel the first one out.
--
-- Rows written before this column existed may have been in such a push: they count as sent (the
-- default of the column for them), and only rows written from now on start unsent.
-- +migrate Up
ALTER TABLE role_sync_audit ADD COLUMN is_sent BOOLEAN NOT NULL DEFAULT true;
ALTER TABLE role_sync_audit ALTER COLUMN is_sent SET DEFAULT false;

-- +migrate Down
ALTER TABLE role_sync_audit DROP COLUMN IF EXISTS is_sent;
