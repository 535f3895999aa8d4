-- +migrate Up
CREATE TABLE IF NOT EXISTS files (
    id SERIAL PRIMARY KEY,
    created_at TIMESTAMP WITH TIME ZONE,
    updated_at TIMESTAMP WITH TIME ZONE,
    deleted_at TIMESTAMP WITH TIME ZONE,
    key TEXT,
    type TEXT,
    mime_type TEXT,
    original_name TEXT,
    size BIGINT,
    state INTEGER,
    multipart_write_id TEXT,
    thumbnail_id INTEGER,
    parent_entity_type TEXT,
    parent_entity_id TEXT,
    download_link TEXT,
    preview_link TEXT,
    share_link TEXT
);
CREATE INDEX IF NOT EXISTS idx_files_deleted_at ON files (deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS uix_files_key ON files (key);
CREATE INDEX IF NOT EXISTS idx_files_thumbnail_id ON files (thumbnail_id);

-- +migrate Down
DROP INDEX IF EXISTS idx_files_thumbnail_id;
DROP INDEX IF EXISTS uix_files_key;
DROP INDEX IF EXISTS idx_files_deleted_at;
DROP TABLE IF EXISTS files;
