-- The parts an unfinished upload has received, by the index its sender gave. A part sent again
-- under an index already received (its answer was lost, the sender tried again) replaces the
-- earlier one at the upload service; its size replaces the earlier one here too, so that the
-- upload's recorded size and part count hold each part once. The rows go when the upload is
-- committed or its record deleted.
-- +migrate Up
CREATE TABLE file_info_part (
    key        TEXT   NOT NULL,
    part_index BIGINT NOT NULL,
    size       BIGINT NOT NULL,
    PRIMARY KEY (key, part_index)
);

-- +migrate Down
DROP TABLE IF EXISTS file_info_part;
