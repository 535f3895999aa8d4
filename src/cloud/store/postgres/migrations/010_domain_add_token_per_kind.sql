-- A user may hold one add token per kind at a time: one for a new domain and one for each
-- existing domain. The token gets a key of its own.
-- +migrate Up
ALTER TABLE domain_add_token DROP CONSTRAINT domain_add_token_pkey;
ALTER TABLE domain_add_token ADD COLUMN id bigserial NOT NULL;
ALTER TABLE domain_add_token ADD CONSTRAINT domain_add_token_pkey PRIMARY KEY (id);
CREATE UNIQUE INDEX domain_add_token_user_id_domain_id_unique_index ON domain_add_token (user_id, coalesce(domain_id, 0));

-- +migrate Down
DROP INDEX domain_add_token_user_id_domain_id_unique_index;
ALTER TABLE domain_add_token DROP CONSTRAINT domain_add_token_pkey;
ALTER TABLE domain_add_token DROP COLUMN id;
ALTER TABLE domain_add_token ADD CONSTRAINT domain_add_token_pkey PRIMARY KEY (user_id);
