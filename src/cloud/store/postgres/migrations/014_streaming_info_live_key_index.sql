-- The media server asks about a publisher's key whenever a connection begins, and the back end
-- reads the live row of that key: without an index that read scanned the whole table (about 530
-- checks a second with 100,000 keys against about 35,000 with 1,000). The index holds live rows
-- only, as every read of a key does.
-- +migrate Up
CREATE INDEX streaming_info_live_key_idx ON streaming_info (key) WHERE history_time IS NULL;

-- +migrate Down
DROP INDEX IF EXISTS streaming_info_live_key_idx;
