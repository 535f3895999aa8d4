-- Where links made before directory names were compared in any letter case held two names that
-- differ only in case, the index on lower(external_id) could not be unique, and two provisionings
-- of one new name in two cases at once could both pass the look-up. Names are kept unique in any
-- case from now on by a unique index that leaves out only the links of those names as they stand.
-- +migrate Up
-- +migrate StatementBegin
DO $$
DECLARE
  kept text;
BEGIN
  SELECT string_agg(id::text, ',' ORDER BY id) INTO kept FROM users_external
   WHERE lower(external_id) IN (SELECT lower(external_id) FROM users_external WHERE external_id IS NOT NULL
                                 GROUP BY lower(external_id) HAVING count(*) > 1);
  IF kept IS NOT NULL THEN
    EXECUTE format('CREATE UNIQUE INDEX users_external_new_name_any_case_idx ON users_external '
                   '(lower(external_id)) WHERE id NOT IN (%s)', kept);
  END IF;
END
$$;
-- +migrate StatementEnd

-- +migrate Down
DROP INDEX IF EXISTS users_external_new_name_any_case_idx;
