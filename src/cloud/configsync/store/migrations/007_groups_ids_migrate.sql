-- +migrate Up
ALTER TABLE cf_groups RENAME COLUMN groups TO groups_deprecated;
ALTER TABLE cf_groups ADD COLUMN IF NOT EXISTS groups TEXT[] NULL;
UPDATE cf_groups SET groups = (
    SELECT NULLIF(array_agg(e), '{}') FROM jsonb_array_elements_text(
        CASE WHEN jsonb_typeof(groups_deprecated) = 'array' THEN groups_deprecated ELSE '[]'::jsonb END) AS e);
ALTER TABLE cf_groups DROP COLUMN IF EXISTS groups_deprecated;

-- +migrate Down
