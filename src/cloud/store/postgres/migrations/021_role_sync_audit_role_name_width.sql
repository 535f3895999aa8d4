-- A role-sync record carries the VMS role name a grant gives: the role node's VMS role name, the
-- grant's override of it or the role's own name, each of which is kept in up to 256 characters.
-- The record's column held 128, so granting a role of a longer name failed; it now takes them.
-- +migrate Up
ALTER TABLE role_sync_audit ALTER COLUMN role_name TYPE VARCHAR(256);

-- +migrate Down
-- Records of longer names would not fit the former width: the column stays as it is.
