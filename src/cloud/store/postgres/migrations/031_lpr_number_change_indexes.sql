-- Each pull of a VMS server asks for the numbers of its lists changed or removed since its last
-- version, a short window as a rule. With no index on those times the two reads scanned every
-- number of the installation (0.3 s at 3.5 million numbers, for each server at each nudge). The
-- indexes hold the live numbers by list and change time, and the removed ones by list and removal
-- time, as the reads ask for them.
-- +migrate Up
CREATE INDEX lpr_number_list_change_time_idx ON lpr_number (lpr_list_id, change_time) WHERE history_time IS NULL;
CREATE INDEX lpr_number_list_history_time_idx ON lpr_number (lpr_list_id, history_time) WHERE history_time IS NOT NULL;

-- +migrate Down
DROP INDEX IF EXISTS lpr_number_list_history_time_idx;
DROP INDEX IF EXISTS lpr_number_list_change_time_idx;
