-- Face versions are kept as UTC wall-clock time from now on. Versions written before were local
-- wall-clock time; resetting them to the zero time makes every server take one full re-send.
-- +migrate Up
UPDATE zn_sync_faces SET domain_version = '0001-01-01 00:00:00';

-- +migrate Down
