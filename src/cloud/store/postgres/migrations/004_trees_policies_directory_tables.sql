-- The user, domain and role trees, policies and their expanded rows, the VMS role names of
-- domains, LDAP sources with their groups, domain sessions and the role-sync audit journal.
-- +migrate Up
CREATE TABLE user_nodes (
    id           bigserial    NOT NULL PRIMARY KEY,
    path         ltree        NOT NULL,
    name         varchar(256) NOT NULL,
    user_id      bigint       NULL REFERENCES users (id),
    history_time timestamptz  NULL,
    type         varchar(127) NULL,
    CONSTRAINT user_nodes_path_key UNIQUE (path)
);
CREATE INDEX user_nodes_path_idx ON user_nodes USING gist (path);
CREATE INDEX idx_user_nodes_path_gist ON user_nodes USING gist (path);

CREATE TABLE domain_nodes (
    id           bigserial    NOT NULL PRIMARY KEY,
    path         ltree        NOT NULL,
    name         varchar(256) NOT NULL,
    domain_id    bigint       NULL REFERENCES domain (id),
    history_time timestamptz  NULL,
    is_hidden    boolean      NULL DEFAULT false,
    CONSTRAINT domain_nodes_path_key UNIQUE (path),
    CONSTRAINT domain_nodes_domain_id_key UNIQUE (domain_id)
);
CREATE INDEX domain_nodes_path_idx ON domain_nodes USING gist (path);
CREATE INDEX idx_domain_nodes_path_gist ON domain_nodes USING gist (path);

CREATE TABLE role_nodes (
    id              bigserial    NOT NULL PRIMARY KEY,
    path            ltree        NOT NULL,
    name            varchar(256) NOT NULL,
    vms_role_name   varchar(256) NULL,
    permissions     hstore       NULL,
    vms_permissions hstore       NULL,
    domain_only     boolean      NOT NULL DEFAULT false,
    is_hidden       boolean      NOT NULL DEFAULT false,
    deprecated      boolean      NULL DEFAULT false,
    history_time    timestamptz  NULL DEFAULT NULL,
    CONSTRAINT role_nodes_path_key UNIQUE (path)
);
CREATE UNIQUE INDEX role_nodes_name_unique_history_not_null_idx ON role_nodes (name) WHERE history_time IS NULL;
CREATE INDEX role_nodes_path_idx ON role_nodes USING gist (path);
CREATE INDEX idx_role_nodes_path_gist ON role_nodes USING gist (path);

-- A policy is in force from from_time (included) to to_time (excluded, open when NULL); one user
-- node holds at most one policy on one domain node at any instant.
CREATE TABLE policies (
    id                     bigserial    NOT NULL PRIMARY KEY,
    tree_users_id          bigint       NOT NULL REFERENCES user_nodes (id),
    tree_domains_id        bigint       NOT NULL REFERENCES domain_nodes (id),
    tree_roles_id          bigint       NOT NULL REFERENCES role_nodes (id),
    vms_role_name_override varchar(256) NULL,
    from_user_id           bigint       NULL REFERENCES users (id),
    from_time              timestamptz  NOT NULL DEFAULT now(),
    to_time                timestamptz  NULL,
    user_node_path         ltree        NOT NULL DEFAULT '',
    domain_node_path       ltree        NOT NULL DEFAULT '',
    CONSTRAINT policies_user_node_path_fkey FOREIGN KEY (user_node_path)
        REFERENCES user_nodes (path) ON UPDATE CASCADE,
    CONSTRAINT policies_domain_node_path_fkey FOREIGN KEY (domain_node_path)
        REFERENCES domain_nodes (path) ON UPDATE CASCADE,
    CONSTRAINT policies_no_overlap EXCLUDE USING gist (
        tree_users_id WITH =, tree_domains_id WITH =, tstzrange(from_time, to_time, '[)') WITH &&)
);
CREATE INDEX policies_time_range_idx ON policies USING gist (tstzrange(from_time, to_time, '[)'));

CREATE TABLE direct_policies (
    id        bigserial NOT NULL PRIMARY KEY,
    policy_id bigint    NOT NULL REFERENCES policies (id),
    user_id   bigint    NOT NULL REFERENCES users (id),
    domain_id bigint    NOT NULL REFERENCES domain (id),
    role_id   bigint    NOT NULL REFERENCES role_nodes (id)
);
CREATE UNIQUE INDEX policies__unique_index ON direct_policies (policy_id, user_id, domain_id, role_id);
CREATE INDEX idx_direct_policies_domain_user ON direct_policies (domain_id, user_id);

CREATE TABLE vms_role_names (
    id           bigserial   NOT NULL PRIMARY KEY,
    domain_id    bigint      NOT NULL REFERENCES domain (id),
    name         text        NOT NULL,
    history_time timestamptz NULL,
    site_id      bigint      NULL DEFAULT NULL,
    CONSTRAINT fk_vms_role_names_sites FOREIGN KEY (site_id) REFERENCES site (id)
);
CREATE UNIQUE INDEX vms_role_names_domain_id_name_unique ON vms_role_names (domain_id, name) WHERE history_time IS NULL;

-- admin_pass is the bind password of sources from before encryption; the LDAP service drops the
-- column once it has moved every password to admin_pass_encrypted.
CREATE TABLE ldap_sources (
    id                          SERIAL       NOT NULL PRIMARY KEY,
    source_name                 TEXT         NOT NULL,
    ldap_server_network_name    TEXT         NOT NULL,
    port                        INT          NOT NULL,
    use_ssl                     BOOLEAN      NOT NULL DEFAULT false,
    admin_name                  TEXT         NOT NULL,
    admin_pass                  TEXT         NULL,
    search_base_dn              TEXT         NOT NULL,
    search_filter               TEXT         NOT NULL,
    ldap_attr_user_login        TEXT         NOT NULL,
    ldap_attr_dn                VARCHAR(127) NOT NULL,
    sync_schedule               JSON         NULL,
    user_node_id                BIGINT       NULL REFERENCES user_nodes (id),
    user_group_id               BIGINT       NULL REFERENCES user_groups (id),
    ldap_attr_user_name         VARCHAR(255) NULL,
    admin_pass_encrypted        TEXT         NULL,
    import_non_group_ldap_users BOOLEAN      NOT NULL DEFAULT true
);

CREATE TABLE ldap_groups (
    id            SERIAL NOT NULL PRIMARY KEY,
    source_id     BIGINT NOT NULL REFERENCES ldap_sources (id),
    name          TEXT   NOT NULL,
    dn            TEXT   NOT NULL,
    guid          BYTEA  NULL,
    user_node_id  BIGINT NULL REFERENCES user_nodes (id),
    user_group_id BIGINT NULL REFERENCES user_groups (id),
    CONSTRAINT ldap_groups_source_id_dn_key UNIQUE (source_id, dn)
);

CREATE TABLE ldap_sources_domain_vms_uid (
    domain_id BIGINT NOT NULL REFERENCES domain (id) ON DELETE CASCADE,
    source_id BIGINT NOT NULL REFERENCES ldap_sources (id) ON DELETE CASCADE,
    vms_uid   TEXT   NOT NULL,
    PRIMARY KEY (domain_id, source_id)
);

CREATE TABLE domain_session (
    id         BIGSERIAL   NOT NULL PRIMARY KEY,
    client_id  TEXT        NULL,
    expires_at TIMESTAMPTZ NULL,
    domain_id  BIGINT      NOT NULL REFERENCES domain (id),
    CONSTRAINT domain_session__client_id_domain_id_unique UNIQUE (client_id, domain_id)
);
CREATE INDEX domain_session__domain_id_index ON domain_session (domain_id);

-- user_password keeps the VMS password encrypted.
CREATE TABLE role_sync_audit (
    id               BIGSERIAL    NOT NULL PRIMARY KEY,
    domain_id        BIGINT       NOT NULL REFERENCES domain (id),
    "time"           TIMESTAMPTZ  NOT NULL,
    type             VARCHAR(10)  NOT NULL,
    "index"          BIGINT       NOT NULL,
    user_id          BIGINT       NULL REFERENCES users (id),
    user_name        TEXT         NULL,
    user_login       TEXT         NULL,
    user_password    TEXT         NULL,
    role_id          BIGINT       NULL,
    role_name        VARCHAR(128) NULL,
    is_active        BOOL         NOT NULL,
    reroz_role_id    BIGINT       NULL REFERENCES role_nodes (id),
    is_applied       BOOLEAN      NOT NULL DEFAULT TRUE,
    zn_password_hash VARCHAR(50)  NULL,
    CONSTRAINT role_sync_audit_type_check CHECK (type IN ('user', 'role', 'user_role')),
    CONSTRAINT role_sync_audit_domain_id_time_index_key UNIQUE (domain_id, "time", "index")
);

-- +migrate Down
DROP TABLE role_sync_audit;
DROP TABLE domain_session;
DROP TABLE ldap_sources_domain_vms_uid;
DROP TABLE ldap_groups;
DROP TABLE ldap_sources;
DROP TABLE vms_role_names;
DROP TABLE direct_policies;
DROP TABLE policies;
DROP TABLE role_nodes;
DROP TABLE domain_nodes;
DROP TABLE user_nodes;
