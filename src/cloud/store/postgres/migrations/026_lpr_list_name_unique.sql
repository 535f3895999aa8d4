-- The names of an owner's live plate lists are kept apart by an index, as those of his face lists
-- are: two creations or renames at the same moment could each find the name free and both write
-- it. Lists that such moments already left with one name: the oldest keeps it, each later one
-- takes its id after the name.
-- +migrate Up
UPDATE lpr_list l SET name = left(l.name, 100 - length(' (' || l.id || ')')) || ' (' || l.id || ')'
WHERE l.history_time IS NULL AND EXISTS (
    SELECT 1 FROM lpr_list o
    WHERE o.history_time IS NULL AND o.owner_id = l.owner_id AND o.name = l.name AND o.id < l.id);
CREATE UNIQUE INDEX lpr_list_name_unique_index ON lpr_list (name, owner_id) WHERE history_time IS NULL;

-- +migrate Down
DROP INDEX lpr_list_name_unique_index;
