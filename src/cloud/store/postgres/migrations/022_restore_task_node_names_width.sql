-- A server's name is kept in up to 256 characters where its tunnel connects it. Its node backup
-- kept 255, so a server of the longest name could not be backed up; the restore task's list of
-- the servers it is sent to held 50, so a backup of a server of a longer name could be made and
-- never restored; and the task's message held 1024 characters, so a restore that failed on many
-- servers could not record its end and stayed "running". Both lists now take every server's name,
-- and the message any length, as a make-backup task's does.
-- +migrate Up
ALTER TABLE domain_node_backups ALTER COLUMN node_name TYPE VARCHAR(256);
ALTER TABLE domain_backup_restore_tasks ALTER COLUMN restore_nodes TYPE VARCHAR(256)[];
ALTER TABLE domain_backup_restore_tasks ALTER COLUMN message TYPE TEXT;

-- +migrate Down
-- Rows of longer names or messages would not fit the former widths: the columns stay as they are.
