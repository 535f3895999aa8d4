-- Stored bytes whose file record is deleted but which the upload service may still hold. A
-- deletion that removes the bytes only after its transaction commits writes the key here in that
-- transaction; the row goes once the upload service has removed the file (or says it holds none),
-- so a stop or an unreachable upload service in between leaves the key for a later pass instead
-- of an orphan nobody knows of.
-- +migrate Up
CREATE TABLE stored_file_removal (
    key         TEXT        NOT NULL PRIMARY KEY,
    create_time TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- +migrate Down
DROP TABLE IF EXISTS stored_file_removal;
