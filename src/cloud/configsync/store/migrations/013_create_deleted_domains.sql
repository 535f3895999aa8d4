-- +migrate Up
CREATE TABLE IF NOT EXISTS cf_deleted_domains (
    domain_id BIGINT PRIMARY KEY,
    deleted_at TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT now()
);

-- +migrate Down
DROP TABLE IF EXISTS cf_deleted_domains;
