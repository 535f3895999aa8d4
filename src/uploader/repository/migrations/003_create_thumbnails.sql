-- +migrate Up
CREATE TABLE IF NOT EXISTS thumbnails (
    id SERIAL PRIMARY KEY,
    created_at TIMESTAMP WITH TIME ZONE,
    updated_at TIMESTAMP WITH TIME ZONE,
    deleted_at TIMESTAMP WITH TIME ZONE,
    key TEXT,
    file_id INTEGER REFERENCES files (id),
    mime_type TEXT,
    size BIGINT
);
CREATE INDEX IF NOT EXISTS idx_thumbnails_deleted_at ON thumbnails (deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS uix_thumbnails_key ON thumbnails (key);
CREATE UNIQUE INDEX IF NOT EXISTS uix_thumbnails_file_id ON thumbnails (file_id);

-- +migrate Down
DROP INDEX IF EXISTS uix_thumbnails_file_id;
DROP INDEX IF EXISTS uix_thumbnails_key;
DROP INDEX IF EXISTS idx_thumbnails_deleted_at;
DROP TABLE IF EXISTS thumbnails;
