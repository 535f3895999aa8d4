-- +migrate Up
CREATE TABLE IF NOT EXISTS cf_cameras (
    id            UUID NOT NULL PRIMARY KEY,
    vms_uid       TEXT NULL,
    node_name     TEXT NULL,
    domain_id     BIGINT NOT NULL,
    access_point  TEXT NOT NULL,
    display_id    TEXT NOT NULL,
    display_name  TEXT NULL,
    comment       TEXT NULL,
    group_ids     JSONB NULL,
    geo_latitude  DOUBLE PRECISION NULL,
    geo_longitude DOUBLE PRECISION NULL,
    geo_azimuth   DOUBLE PRECISION NULL,
    model         TEXT NOT NULL,
    vendor        TEXT NOT NULL,
    version       TEXT NULL,
    ip_address    TEXT NULL,
    created       TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW(),
    updated       TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS cf_cameras_domain_id_access_point_idx ON cf_cameras (domain_id, access_point);

-- +migrate Down
DROP INDEX IF EXISTS cf_cameras_domain_id_access_point_idx;
DROP TABLE IF EXISTS cf_cameras;
