-- +migrate Up
ALTER TABLE cf_cameras RENAME COLUMN group_ids TO group_ids_deprecated;
ALTER TABLE cf_cameras ADD COLUMN IF NOT EXISTS group_ids TEXT[] NULL;
UPDATE cf_cameras SET group_ids = (
    SELECT NULLIF(array_agg(e), '{}') FROM jsonb_array_elements_text(
        CASE WHEN jsonb_typeof(group_ids_deprecated) = 'array' THEN group_ids_deprecated ELSE '[]'::jsonb END) AS e);
ALTER TABLE cf_cameras DROP COLUMN IF EXISTS group_ids_deprecated;

-- +migrate Down
