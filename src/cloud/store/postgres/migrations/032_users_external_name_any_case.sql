-- A directory's user name is one name in any letter case: the links are looked up and kept apart
-- by lower(external_id). Links made before that may already hold two names that differ only in
-- case; there the index only serves the lookups (which then answer one of them), since refusing
-- them here would stop the start-up.
-- +migrate Up
-- +migrate StatementBegin
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM users_external WHERE external_id IS NOT NULL
             GROUP BY lower(external_id) HAVING count(*) > 1) THEN
    CREATE INDEX users_external_external_id_lower_idx ON users_external (lower(external_id));
  ELSE
    CREATE UNIQUE INDEX users_external_external_id_lower_idx ON users_external (lower(external_id));
  END IF;
END
$$;
-- +migrate StatementEnd

-- +migrate Down
DROP INDEX IF EXISTS users_external_external_id_lower_idx;
