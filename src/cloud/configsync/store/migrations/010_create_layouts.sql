-- +migrate Up
CREATE TABLE IF NOT EXISTS cf_layouts (
    id      UUID NOT NULL PRIMARY KEY,
    user_id BIGINT NOT NULL,
    data    JSONB NOT NULL
);
CREATE INDEX IF NOT EXISTS cf_layouts_user_idx ON cf_layouts (user_id);

-- +migrate Down
DROP INDEX IF EXISTS cf_layouts_user_idx;
DROP TABLE IF EXISTS cf_layouts;
