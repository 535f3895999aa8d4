-- Tables of earlier releases that no operation reads or writes any more. They stay in the schema
-- so that old rows keep blocking the removal of the live rows they name.
-- +migrate Up
CREATE TABLE failed_apns_tokens (
    id          BIGSERIAL    NOT NULL PRIMARY KEY,
    token       VARCHAR(256) NOT NULL,
    create_time TIMESTAMPTZ  NOT NULL DEFAULT now()
);

CREATE TABLE domain_event (
    id              BIGSERIAL    NOT NULL PRIMARY KEY,
    domain_id       BIGINT       NOT NULL REFERENCES domain (id),
    type            VARCHAR(64)  NOT NULL,
    object_type     VARCHAR(64)  NULL,
    video_source_id VARCHAR(256) NULL,
    detector_id     VARCHAR(256) NULL,
    device_state    VARCHAR(64)  NULL,
    alert_data      JSON         NULL,
    list_data       JSON         NULL,
    event_time      TIMESTAMPTZ  NULL,
    create_time     TIMESTAMPTZ  NOT NULL DEFAULT now()
);

CREATE TABLE notification (
    id             BIGSERIAL   NOT NULL PRIMARY KEY,
    user_device_id BIGINT      NOT NULL REFERENCES user_device (id),
    payload        JSON        NULL,
    status         VARCHAR(32) NOT NULL,
    retries        INTEGER     NOT NULL DEFAULT 0,
    create_time    TIMESTAMPTZ NOT NULL DEFAULT now(),
    send_time      TIMESTAMPTZ NULL
);

CREATE TABLE email (
    id          BIGSERIAL    NOT NULL PRIMARY KEY,
    recipient   VARCHAR(256) NOT NULL,
    template    VARCHAR(128) NOT NULL,
    variables   JSON         NULL,
    status      VARCHAR(32)  NOT NULL,
    retries     INTEGER      NOT NULL DEFAULT 0,
    create_time TIMESTAMPTZ  NOT NULL DEFAULT now(),
    send_time   TIMESTAMPTZ  NULL
);

CREATE TABLE domain_email (
    id          BIGSERIAL   NOT NULL PRIMARY KEY,
    domain_id   BIGINT      NOT NULL REFERENCES domain (id),
    email_id    BIGINT      NULL REFERENCES email (id),
    recipients  TEXT[]      NULL,
    subject     TEXT        NULL,
    body        TEXT        NULL,
    attachments JSON        NULL,
    create_time TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE user_data (
    id      BIGSERIAL    NOT NULL PRIMARY KEY,
    user_id BIGINT       NOT NULL REFERENCES users (id),
    key     VARCHAR(256) NOT NULL,
    value   BYTEA        NULL
);

CREATE TABLE add_domain_request (
    id           BIGSERIAL    NOT NULL PRIMARY KEY,
    request_uuid UUID         NOT NULL,
    user_id      BIGINT       NOT NULL REFERENCES users (id),
    domain_name  VARCHAR(100) NOT NULL,
    public_key   TEXT         NULL,
    private_key  TEXT         NULL,
    use_time     TIMESTAMPTZ  NULL,
    create_time  TIMESTAMPTZ  NOT NULL DEFAULT now()
);

CREATE TABLE organization (
    id               BIGSERIAL    NOT NULL PRIMARY KEY,
    name             VARCHAR(256) NOT NULL,
    creator_user_id  BIGINT       NULL REFERENCES users (id),
    face_change_time TIMESTAMPTZ  NULL,
    create_time      TIMESTAMPTZ  NOT NULL DEFAULT now()
);

CREATE TABLE domain_organization (
    id              BIGSERIAL   NOT NULL PRIMARY KEY,
    domain_id       BIGINT      NOT NULL REFERENCES domain (id),
    organization_id BIGINT      NOT NULL REFERENCES organization (id),
    from_user_id    BIGINT      NULL REFERENCES users (id),
    from_time       TIMESTAMPTZ NOT NULL DEFAULT now(),
    to_time         TIMESTAMPTZ NULL
);

CREATE TABLE customer (
    id              BIGSERIAL    NOT NULL PRIMARY KEY,
    domain_id       BIGINT       NOT NULL REFERENCES domain (id),
    name            VARCHAR(256) NULL,
    contacts        TEXT         NULL,
    email           VARCHAR(256) NULL,
    phone           VARCHAR(100) NULL,
    cameras_limit   INTEGER      NULL,
    storage_limit   BIGINT       NULL,
    analytics_level VARCHAR(32)  NULL,
    expiration_date TIMESTAMPTZ  NULL
);

CREATE TABLE domain_tunnels (
    id               BIGSERIAL    NOT NULL PRIMARY KEY,
    domain_id        BIGINT       NOT NULL REFERENCES domain (id),
    device_domain_id BIGINT       NULL,
    device_uid       VARCHAR(256) NULL
);

CREATE TABLE reroz_pg_saga_logs (
    id           BIGSERIAL    NOT NULL PRIMARY KEY,
    execution_id UUID         NOT NULL,
    step_name    VARCHAR(256) NOT NULL,
    step_number  INTEGER      NOT NULL,
    error        TEXT         NULL,
    payload      JSON         NULL,
    duration_ms  BIGINT       NULL,
    create_time  TIMESTAMPTZ  NOT NULL DEFAULT now()
);

CREATE TABLE role_obsolete (
    id              BIGSERIAL    NOT NULL PRIMARY KEY,
    name            VARCHAR(256) NOT NULL,
    domain_id       BIGINT       NULL REFERENCES domain (id),
    creator_user_id BIGINT       NULL REFERENCES users (id),
    permissions     hstore       NULL,
    history_time    TIMESTAMPTZ  NULL
);

CREATE TABLE user_role_obsolete (
    id        BIGSERIAL   NOT NULL PRIMARY KEY,
    user_id   BIGINT      NOT NULL REFERENCES users (id),
    role_id   BIGINT      NOT NULL REFERENCES role_obsolete (id),
    from_time TIMESTAMPTZ NOT NULL DEFAULT now(),
    to_time   TIMESTAMPTZ NULL
);

-- +migrate Down
DROP TABLE user_role_obsolete;
DROP TABLE role_obsolete;
DROP TABLE reroz_pg_saga_logs;
DROP TABLE domain_tunnels;
DROP TABLE customer;
DROP TABLE domain_organization;
DROP TABLE organization;
DROP TABLE add_domain_request;
DROP TABLE user_data;
DROP TABLE domain_email;
DROP TABLE email;
DROP TABLE notification;
DROP TABLE domain_event;
DROP TABLE failed_apns_tokens;
