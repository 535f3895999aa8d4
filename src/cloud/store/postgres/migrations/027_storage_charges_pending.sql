-- Storage charges whose file record is not written yet. An upload charges its owner's quota, then
-- sends the bytes to the upload service (which may take minutes), then writes the record; the
-- charge is noted here in the charge's own transaction and the note goes in the record's. A
-- process that stops in between leaves the note, and the cleaner gives the charge back once the
-- note is older than any upload still under way can be.
-- +migrate Up
CREATE TABLE storage_charges_pending (
    id                 BIGSERIAL   PRIMARY KEY,
    storage_limit_type TEXT        NOT NULL,
    domain_id          BIGINT,
    user_id            BIGINT,
    amount             BIGINT      NOT NULL,
    charged_at         TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- +migrate Down
DROP TABLE IF EXISTS storage_charges_pending;
