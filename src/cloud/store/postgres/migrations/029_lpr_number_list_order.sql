-- A list's live numbers in the order of their ids: the export reads a list page by page.
-- +migrate Up
CREATE INDEX IF NOT EXISTS lpr_number_list_id_index ON lpr_number (lpr_list_id, id) WHERE history_time IS NULL;

-- +migrate Down
DROP INDEX IF EXISTS lpr_number_list_id_index;
