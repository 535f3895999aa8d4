-- Every listing of domains (GET /domains, /domains/{id}, /domains/groups) asks for each domain it
-- shows whether the caller has role-sync records there that are not applied yet. Without an index
-- on the user that read scanned the whole journal, which holds every domain's history (records
-- are only marked applied, and the users told to a VMS are read from the applied ones): 55 ms for
-- the admin of one domain at 700,000 records. The index holds pending records only, as that read
-- does, so it stays as small as the work still to be carried to the VMS servers.
-- +migrate Up
CREATE INDEX role_sync_audit_pending_user_domain_idx ON role_sync_audit (user_id, domain_id) WHERE NOT is_applied;

-- +migrate Down
DROP INDEX IF EXISTS role_sync_audit_pending_user_domain_idx;
