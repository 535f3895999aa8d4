-- A restore task names the servers it is sent to, and says why it failed. A server's name is kept
-- in up to 255 characters in its node backup, but the task's list held 50, so a backup of a server
-- of a longer name could be made and never restored; its message held 1024 characters, so a
-- restore that failed on many servers could not record its end and stayed "running". The list now
-- takes the node backups' names, and the message any length, as a make-backup task's does.
-- +migrate Up
ALTER TABLE domain_backup_restore_tasks ALTER COLUMN restore_nodes TYPE VARCHAR(255)[];
ALTER TABLE domain_backup_restore_tasks ALTER COLUMN message TYPE TEXT;

-- +migrate Down
-- Rows of longer names or messages would not fit the former widths: the columns stay as they are.
