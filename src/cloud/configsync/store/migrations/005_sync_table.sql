-- +migrate Up
CREATE TABLE IF NOT EXISTS cf_syncs (
    id        UUID NOT NULL PRIMARY KEY,
    domain_id BIGINT NOT NULL,
    started   TIMESTAMP WITH TIME ZONE NOT NULL,
    finished  TIMESTAMP WITH TIME ZONE NOT NULL,
    added     BIGINT NOT NULL DEFAULT 0,
    changed   BIGINT NOT NULL DEFAULT 0,
    removed   BIGINT NOT NULL DEFAULT 0
);

-- +migrate Down
DROP TABLE IF EXISTS cf_syncs;
