-- +migrate Up
CREATE TABLE IF NOT EXISTS cf_detectors (
    id                  UUID NOT NULL PRIMARY KEY,
    domain_id           BIGINT NOT NULL,
    vms_uid             TEXT NOT NULL,
    node_name           TEXT NOT NULL,
    type                TEXT NOT NULL,
    detector_type       TEXT NOT NULL,
    camera_access_point TEXT NULL,
    access_point        TEXT NULL,
    created             TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW(),
    updated             TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS cf_detectors_domain_id_idx ON cf_detectors (domain_id);

-- +migrate Down
DROP INDEX IF EXISTS cf_detectors_domain_id_idx;
DROP TABLE IF EXISTS cf_detectors;
