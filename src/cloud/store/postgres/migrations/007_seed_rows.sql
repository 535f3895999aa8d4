-- Rows the code relies on: the roots of the user and domain trees, the two first roles of the
-- role tree, the built-in global roles (found by their uids) and the built-in domain fields.
-- +migrate Up
INSERT INTO user_nodes (path, name) VALUES ('1', 'root');
INSERT INTO domain_nodes (path, name) VALUES ('1', 'root');

INSERT INTO role_nodes (path, name, vms_role_name, permissions) VALUES
    ('1', 'admin', 'admin', '"viewWebClient"=>"", "viewMediaFiles"=>"", "share"=>"", "rename"=>"", "delete"=>""'),
    ('1.1', 'operator', NULL, '"viewWebClient"=>""');

INSERT INTO global_roles (uid, name) VALUES
    ('aa225a98-d7a6-48be-903b-196a09dfcb7e', 'reroz-admin'),
    ('f14e888d-f0da-4900-9454-969bdfb8697b', 'reroz-user');

INSERT INTO domain_fields (name, type, required, enum_values, description) VALUES
    ('analytic', 'string', false, '{Basic,Standard,Advanced}', NULL),
    ('contacts', 'string', false, NULL, NULL),
    ('description', 'string', false, NULL, NULL),
    ('expirationDate', 'dateTime', false, NULL, NULL),
    ('name', 'string', true, NULL, NULL),
    ('maxCamerasCount', 'integer', false, NULL, NULL),
    ('storageDepth', 'integer', false, '{7,14,28}', NULL);

-- +migrate Down
DELETE FROM domain_fields WHERE name IN ('analytic', 'contacts', 'description', 'expirationDate', 'name',
    'maxCamerasCount', 'storageDepth');
DELETE FROM global_roles WHERE uid IN ('aa225a98-d7a6-48be-903b-196a09dfcb7e', 'f14e888d-f0da-4900-9454-969bdfb8697b');
DELETE FROM role_nodes WHERE path IN ('1', '1.1');
DELETE FROM domain_nodes WHERE path = '1';
DELETE FROM user_nodes WHERE path = '1';
