-- The names of an owner's live plate lists are kept apart by an index, as those of his face lists
-- are: two creations or renames at the same moment could each find the name free and both write
-- it. Lists that such moments already left with one name: the oldest keeps it, each later one
-- takes its id after the name, and when the owner has a live list of that name as well, the first
-- free one of "(id-2)", "(id-3)" and so on (the name cut to leave room for it).
-- +migrate Up
-- +migrate StatementBegin
DO $$
DECLARE
  r record;
  suffix text;
  candidate text;
  n int;
BEGIN
  FOR r IN
    SELECT l.id, l.owner_id, l.name FROM lpr_list l
    WHERE l.history_time IS NULL AND EXISTS (
        SELECT 1 FROM lpr_list o
        WHERE o.history_time IS NULL AND o.owner_id = l.owner_id AND o.name = l.name AND o.id < l.id)
    ORDER BY l.id
  LOOP
    n := 1;
    LOOP
      suffix := ' (' || r.id || CASE WHEN n > 1 THEN '-' || n ELSE '' END || ')';
      candidate := left(r.name, 100 - length(suffix)) || suffix;
      EXIT WHEN NOT EXISTS (
          SELECT 1 FROM lpr_list o WHERE o.history_time IS NULL AND o.owner_id = r.owner_id AND o.name = candidate);
      n := n + 1;
    END LOOP;
    UPDATE lpr_list SET name = candidate WHERE id = r.id;
  END LOOP;
END
$$;
-- +migrate StatementEnd
CREATE UNIQUE INDEX lpr_list_name_unique_index ON lpr_list (name, owner_id) WHERE history_time IS NULL;

-- +migrate Down
DROP INDEX lpr_list_name_unique_index;
