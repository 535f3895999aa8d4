-- +migrate Up
CREATE TABLE IF NOT EXISTS file_parts (
    id SERIAL PRIMARY KEY,
    created_at TIMESTAMP WITH TIME ZONE,
    updated_at TIMESTAMP WITH TIME ZONE,
    deleted_at TIMESTAMP WITH TIME ZONE,
    file_id INTEGER REFERENCES files (id),
    part_number INTEGER,
    info TEXT,
    size BIGINT
);
CREATE INDEX IF NOT EXISTS idx_file_parts_deleted_at ON file_parts (deleted_at);
CREATE INDEX IF NOT EXISTS idx_file_parts_file_id ON file_parts (file_id);

-- +migrate Down
DROP INDEX IF EXISTS idx_file_parts_file_id;
DROP INDEX IF EXISTS idx_file_parts_deleted_at;
DROP TABLE IF EXISTS file_parts;
