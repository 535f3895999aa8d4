-- +migrate Up
CREATE TABLE IF NOT EXISTS cf_archives (
    id         UUID NOT NULL PRIMARY KEY,
    domain_id  BIGINT NOT NULL,
    display_id TEXT NULL,
    vms_uid    TEXT NOT NULL,
    node_name  TEXT NOT NULL,
    size       BIGINT NULL,
    created    TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW(),
    updated    TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW()
);

-- +migrate Down
DROP TABLE IF EXISTS cf_archives;
