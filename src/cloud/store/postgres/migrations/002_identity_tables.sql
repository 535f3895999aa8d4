-- Identity tables: global roles, users and their satellite tables, confirmation tokens, OAuth
-- clients, user groups with their members, and user sessions.
-- +migrate Up
CREATE TABLE global_roles (
    id          bigserial    NOT NULL PRIMARY KEY,
    uid         varchar(64)  NOT NULL,
    name        varchar(256) NOT NULL,
    permissions hstore       NULL,
    deprecated  boolean      NULL DEFAULT false,
    rank        bigint       NOT NULL DEFAULT 0,
    type        varchar(127) NULL,
    CONSTRAINT global_roles_uid_unique UNIQUE (uid),
    CONSTRAINT global_roles_name_unique UNIQUE (name)
);

-- zn_password keeps the VMS password encrypted (hex of IV and ciphertext), which takes
-- 32 + 2n characters for n bytes: 288 characters hold a password of 128 bytes.
CREATE TABLE users (
    id                       BIGSERIAL    NOT NULL PRIMARY KEY,
    create_time              TIMESTAMPTZ  NOT NULL DEFAULT now(),
    name                     VARCHAR(100) NOT NULL,
    password                 VARCHAR(200) NOT NULL,
    email                    VARCHAR(100) NOT NULL,
    salt                     VARCHAR(100) NULL,
    vk_id                    VARCHAR(32)  NULL,
    fb_id                    VARCHAR(32)  NULL,
    google_id                VARCHAR(32)  NULL,
    zn_password              VARCHAR(288) NOT NULL,
    zn_change_time           TIMESTAMPTZ  NOT NULL DEFAULT now(),
    locale                   VARCHAR(10)  NOT NULL,
    user_specified_password  BOOLEAN      NOT NULL DEFAULT TRUE,
    local_user_info          VARCHAR(100) NULL,
    history_time             TIMESTAMPTZ  NULL DEFAULT NULL,
    avatar_key               VARCHAR(128) NULL,
    is_demo                  BOOL         NULL,
    apple_id                 VARCHAR(45)  NULL,
    phone_number             VARCHAR(100) NULL,
    old_passwords            VARCHAR(200)[] NULL,
    is_blocked               BOOLEAN      NOT NULL DEFAULT FALSE,
    last_activity_time       TIMESTAMPTZ  NULL,
    indices_limit            BIGINT       NULL DEFAULT 0,
    two_factor_auth          BOOLEAN      NULL DEFAULT NULL,
    zn_password_hash         VARCHAR(50)  NOT NULL DEFAULT '',
    surname                  VARCHAR(100) NULL,
    brevik_sub               VARCHAR(200) NULL,
    user_group_id_deprecated BIGINT       NULL,
    ldap_login               VARCHAR(200) NULL,
    ldap_source_id           BIGINT       NULL,
    time_zone                VARCHAR(128) NOT NULL DEFAULT '',
    okta_id                  VARCHAR(100) NULL,
    use_ldap_auth            BOOL         NULL,
    inactive_logout_ttl_min  BIGINT       NULL,
    middle_name              VARCHAR(100) NULL,
    comments                 TEXT         NULL,
    radu_vo_id               VARCHAR(100) NULL,
    ldap_dn                  TEXT         NULL,
    session_count_mobile     BIGINT       NULL,
    session_count_web        BIGINT       NULL,
    session_count_desktop    BIGINT       NULL,
    -- The user groups take over this column at the first start (memberships), and then drop it.
    global_role_id           BIGINT       NULL,
    CONSTRAINT users__vk_id_unique UNIQUE (vk_id),
    CONSTRAINT users__fb_id_unique UNIQUE (fb_id),
    CONSTRAINT users__okta_id_unique UNIQUE (okta_id),
    CONSTRAINT users_global_role_id_fkey FOREIGN KEY (global_role_id) REFERENCES global_roles (id)
);
CREATE UNIQUE INDEX users_email_unique_history_not_null_idx ON users (email) WHERE history_time IS NULL;
CREATE UNIQUE INDEX users__unique_phone_number ON users (phone_number) WHERE history_time IS NULL;
CREATE UNIQUE INDEX users__google_id_unique ON users (google_id) WHERE history_time IS NULL;
CREATE UNIQUE INDEX users__radu_vo_id_unique_history_not_null_idx ON users (radu_vo_id) WHERE history_time IS NULL;
CREATE UNIQUE INDEX users__local_user_info_unique_when_not_null ON users (local_user_info) WHERE local_user_info IS NOT NULL;
CREATE INDEX users__email_index ON users (email);
CREATE INDEX users_email_trgm_idx ON users USING gin (email gin_trgm_ops);
CREATE INDEX users_global_role_id_index ON users (global_role_id);

CREATE TABLE users_external (
    id          SERIAL NOT NULL PRIMARY KEY,
    external_id TEXT   NULL,
    user_id     BIGINT NOT NULL REFERENCES users (id),
    data        BYTEA  NULL,
    CONSTRAINT users_external_external_id_key UNIQUE (external_id),
    CONSTRAINT users_external_user_id_key UNIQUE (user_id)
);
CREATE INDEX users_external_user_idx ON users_external (user_id);

CREATE TABLE user_totp (
    id          SERIAL       NOT NULL PRIMARY KEY,
    user_id     BIGINT       NOT NULL,
    secret      VARCHAR(127) NOT NULL,
    enabled     BOOLEAN      NOT NULL DEFAULT false,
    create_time TIMESTAMPTZ  NOT NULL,
    CONSTRAINT user_totp_users_id_fk FOREIGN KEY (user_id) REFERENCES users (id)
);

CREATE TABLE user_totp_reserved_codes (
    id      BIGSERIAL    NOT NULL PRIMARY KEY,
    user_id BIGINT       NOT NULL REFERENCES users (id),
    code    VARCHAR(100) NOT NULL
);

CREATE TABLE user_notify (
    id                 BIGSERIAL   NOT NULL PRIMARY KEY,
    user_id            BIGINT      NOT NULL REFERENCES users (id),
    notify_before_days BIGINT      NOT NULL DEFAULT 3,
    last_notify_time   TIMESTAMPTZ NULL
);

CREATE TABLE user_predefined_api_settings (
    id           BIGSERIAL    NOT NULL PRIMARY KEY,
    user_id      BIGINT       NOT NULL,
    operation_id VARCHAR(255) NOT NULL,
    data         JSONB        NOT NULL,
    create_time  TIMESTAMPTZ  NOT NULL,
    CONSTRAINT users_predefined_api_settings_users_id_fk FOREIGN KEY (user_id) REFERENCES users (id),
    CONSTRAINT users_predefined_operation_id_setting_pk UNIQUE (user_id, operation_id)
);

CREATE TABLE token_confirm (
    id           BIGSERIAL    NOT NULL PRIMARY KEY,
    create_time  TIMESTAMPTZ  NOT NULL DEFAULT now(),
    ttl          BIGINT       NOT NULL,
    email        VARCHAR(100) NOT NULL,
    password     VARCHAR(100) NOT NULL,
    token        VARCHAR(100) NOT NULL,
    token_type   VARCHAR(100) NOT NULL,
    token_status VARCHAR(100) NOT NULL,
    use_time     TIMESTAMPTZ  NULL,
    locale       VARCHAR(10)  NOT NULL,
    phone_number VARCHAR(100) NULL,
    name         VARCHAR(100) NULL,
    surname      VARCHAR(100) NULL,
    time_zone    VARCHAR(128) NOT NULL DEFAULT '',
    CONSTRAINT token_confirm__token_unique UNIQUE (token)
);
CREATE INDEX token_confirm__token_index ON token_confirm (token);

CREATE TABLE oauth_clients (
    id                         UUID        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    client_id                  TEXT        NOT NULL,
    client_secret_hash         TEXT        NULL,
    client_name                TEXT        NOT NULL,
    redirect_uris              TEXT[]      NOT NULL DEFAULT '{}',
    token_endpoint_auth_method TEXT        NOT NULL DEFAULT 'none',
    grant_types                TEXT[]      NOT NULL DEFAULT '{authorization_code,refresh_token}',
    is_dynamic                 BOOLEAN     NOT NULL DEFAULT TRUE,
    created_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT oauth_clients_client_id_key UNIQUE (client_id)
);
CREATE INDEX oauth_clients_client_id_idx ON oauth_clients (client_id);

CREATE TABLE user_groups (
    id                          BIGSERIAL    NOT NULL PRIMARY KEY,
    name                        VARCHAR(256) NOT NULL,
    is_default                  BOOLEAN      NULL DEFAULT false,
    global_role_id              BIGINT       NULL REFERENCES global_roles (id),
    history_time                TIMESTAMPTZ  NULL,
    type                        VARCHAR(127) NULL,
    is_support                  BOOLEAN      NULL DEFAULT false,
    max_inactive_logout_ttl_min BIGINT       NULL,
    session_count_mobile        BIGINT       NULL,
    session_count_web           BIGINT       NULL,
    session_count_desktop       BIGINT       NULL
);
CREATE UNIQUE INDEX user_groups_unique_index ON user_groups (name) WHERE history_time IS NULL;

CREATE TABLE users_user_groups (
    id            BIGSERIAL NOT NULL PRIMARY KEY,
    user_id       BIGINT    NOT NULL REFERENCES users (id),
    user_group_id BIGINT    NOT NULL REFERENCES user_groups (id),
    CONSTRAINT users_user_groups_user_id_user_group_id_key UNIQUE (user_id, user_group_id)
);

-- refresh_token keeps the SHA-256 (hex) of the live refresh token, never the token.
CREATE TABLE user_session (
    id            BIGSERIAL   NOT NULL PRIMARY KEY,
    client_id     TEXT        NOT NULL,
    refresh_token TEXT        NOT NULL,
    ip            TEXT        NOT NULL,
    expires_at    TIMESTAMPTZ NOT NULL,
    user_id       BIGINT      NOT NULL REFERENCES users (id),
    client_type   TEXT        NOT NULL DEFAULT 'web',
    CONSTRAINT user_session__client_id_user_id_unique UNIQUE (client_id, user_id)
);
CREATE INDEX user_session__user_id_index ON user_session (user_id);

-- +migrate Down
DROP TABLE user_session;
DROP TABLE users_user_groups;
DROP TABLE user_groups;
DROP TABLE oauth_clients;
DROP TABLE token_confirm;
DROP TABLE user_predefined_api_settings;
DROP TABLE user_notify;
DROP TABLE user_totp_reserved_codes;
DROP TABLE user_totp;
DROP TABLE users_external;
DROP TABLE users;
DROP TABLE global_roles;
