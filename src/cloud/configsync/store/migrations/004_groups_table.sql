-- +migrate Up
CREATE TABLE IF NOT EXISTS cf_groups (
    id          UUID NOT NULL PRIMARY KEY,
    domain_id   BIGINT NOT NULL,
    group_id    TEXT NOT NULL,
    name        TEXT NULL,
    description TEXT NULL,
    parent      TEXT NULL,
    groups      JSONB NULL,
    created     TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW(),
    updated     TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW(),
    UNIQUE (domain_id, group_id)
);

-- +migrate Down
DROP TABLE IF EXISTS cf_groups;
