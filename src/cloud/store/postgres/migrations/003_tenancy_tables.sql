-- Tenancy, site and device tables: domains with their tunnel keys, nonces, add tokens, custom
-- fields and subscriptions; sites and temporary entries; hosted containers with their devices,
-- channels and streams; tunnelled devices and their binds; streaming keys; watch-list sync
-- status; cron jobs.
-- +migrate Up
CREATE TABLE domain (
    id                         bigserial    NOT NULL PRIMARY KEY,
    create_user_id             bigint       NULL REFERENCES users (id),
    create_time                timestamptz  NOT NULL,
    name                       varchar(100) NOT NULL,
    secret                     bytea        NULL,
    mm_size                    bigint       NOT NULL,
    history_time               timestamptz  NULL,
    history_user_id            bigint       NULL REFERENCES users (id),
    email_limit_per_day        int          NOT NULL DEFAULT 100,
    event_limit                int          NULL DEFAULT 10000,
    node_name                  varchar(256) NULL,
    run_proxy                  boolean      NOT NULL DEFAULT true,
    run_data_loader            boolean      NOT NULL DEFAULT false,
    private_key                text         NULL,
    public_key                 text         NULL,
    type                       varchar(125) NOT NULL DEFAULT 'vms/on-site',
    vms_version                json         NOT NULL DEFAULT '{"product_name":"","version":"","revision":""}',
    description                text         NULL,
    is_service                 boolean      NOT NULL DEFAULT false,
    is_visible                 boolean      NOT NULL DEFAULT true,
    archive_path               varchar(256) NULL,
    coordinates                point        NULL,
    region                     varchar(30)  NULL,
    cluster_name               varchar(300) NULL,
    vms_uid                    text         NULL DEFAULT NULL,
    backups_max_count          int          NULL DEFAULT NULL,
    archive_password_encrypted varchar(120) NULL,
    CONSTRAINT domain_secret_key UNIQUE (secret)
);

CREATE TABLE zrp_domain_nodes (
    id           bigserial    NOT NULL PRIMARY KEY,
    domain_id    bigint       NULL REFERENCES domain (id),
    node_name    varchar(256) NULL,
    node_id      varchar(256) NULL,
    zrp_conn_key varchar(256) NOT NULL,
    CONSTRAINT zrp_domain_nodes_zrp_conn_key_key UNIQUE (zrp_conn_key),
    CONSTRAINT zrp_domain_nodes_domain_id_node_id_key UNIQUE (domain_id, node_id),
    CONSTRAINT zrp_domain_nodes_domain_id_node_name_key UNIQUE (domain_id, node_name)
);

CREATE TABLE zrp_nonce (
    domain_id bigint       NOT NULL PRIMARY KEY REFERENCES domain (id),
    nonce     varchar(100) NOT NULL
);

CREATE TABLE domain_add_token (
    user_id     bigint       NOT NULL PRIMARY KEY REFERENCES users (id),
    create_time timestamptz  NOT NULL DEFAULT now(),
    token       varchar(100) NOT NULL,
    region      varchar(30)  NULL,
    domain_id   bigint       NULL REFERENCES domain (id),
    CONSTRAINT domain_add_token_token_key UNIQUE (token)
);

CREATE TABLE domain_fields (
    id          bigserial    NOT NULL PRIMARY KEY,
    name        varchar(30)  NOT NULL,
    type        varchar(15)  NOT NULL,
    required    boolean      NOT NULL,
    enum_values text[]       NULL,
    description varchar(255) NULL,
    CONSTRAINT domain_fields_name_key UNIQUE (name),
    CONSTRAINT domain_fields_type_check CHECK (type IN ('integer', 'string', 'float', 'boolean', 'dateTime', 'enum'))
);

CREATE TABLE domain_fields_values (
    id        bigserial NOT NULL PRIMARY KEY,
    field_id  integer   NOT NULL REFERENCES domain_fields (id),
    domain_id bigint    NOT NULL REFERENCES domain (id),
    value     text      NOT NULL
);
CREATE UNIQUE INDEX domain_fields_values_field_id_domain_id_index ON domain_fields_values (field_id, domain_id);

CREATE TABLE domain_subscriptions (
    id                          bigserial   NOT NULL PRIMARY KEY,
    domain_id                   bigint      NOT NULL REFERENCES domain (id),
    user_id                     bigint      NOT NULL REFERENCES users (id),
    type                        varchar(20) NOT NULL,
    subscribe_on_detectors      boolean     NULL,
    subscribe_on_disconnections boolean     NULL,
    CONSTRAINT domain_subscriptions_type_check CHECK (type IN ('sms', 'email'))
);
CREATE UNIQUE INDEX domain_subscriptions_user_id_domain_id_index ON domain_subscriptions (user_id, domain_id);

CREATE TABLE site (
    id           bigserial     NOT NULL PRIMARY KEY,
    name         varchar(200)  NOT NULL,
    description  varchar(2048) NULL,
    contacts     varchar(2048) NULL,
    address      varchar(2048) NULL,
    domain_id    bigint        NOT NULL REFERENCES domain (id),
    create_time  timestamptz   NOT NULL DEFAULT now(),
    history_time timestamptz   NULL
);
CREATE UNIQUE INDEX site_name_domain_id_unique_index ON site (name, domain_id) WHERE history_time IS NULL;

CREATE TABLE temp_storage (
    key   varchar(200) NOT NULL PRIMARY KEY,
    value bytea        NOT NULL
);

CREATE TABLE containers (
    id                          bigserial     NOT NULL PRIMARY KEY,
    domain_id                   bigint        NOT NULL REFERENCES domain (id),
    name                        varchar(100)  NOT NULL,
    description                 varchar(2048) NULL,
    vms_node_name               varchar(110)  NOT NULL,
    create_time                 timestamptz   NOT NULL DEFAULT now(),
    history_time                timestamptz   NULL,
    status                      varchar(15)   NOT NULL DEFAULT 'active',
    error_description           text          NULL,
    contacts                    varchar(2048) NULL,
    address                     varchar(2048) NULL,
    error_key                   varchar(512)  NULL,
    objects_limit_exceeded_time timestamptz   NULL,
    archive_size_gbytes         integer       NULL,
    archive_encrypted           boolean       NOT NULL DEFAULT false,
    CONSTRAINT containers_status_check CHECK (status IN ('not_created', 'creating', 'updating', 'deleting',
        'activating', 'deactivating', 'encrypting', 'active', 'not_active', 'error', 'deleted'))
);
CREATE UNIQUE INDEX containers_name_domain_id_unique_index ON containers (name, domain_id) WHERE history_time IS NULL;
CREATE UNIQUE INDEX containers_vms_node_name_domain_id_unique_index ON containers (vms_node_name, domain_id)
    WHERE history_time IS NULL;

CREATE TABLE container_video_devices (
    id                      bigserial     NOT NULL PRIMARY KEY,
    container_id            bigint        NOT NULL REFERENCES containers (id),
    name                    varchar(255)  NOT NULL,
    channels_count          integer       NOT NULL,
    type                    varchar(10)   NOT NULL,
    archive_depth_days      integer       NOT NULL,
    percent_records_per_day integer       NOT NULL,
    vms_uid                 varchar(1024) NULL,
    create_time             timestamptz   NULL,
    CONSTRAINT container_video_devices_name_container_id_key UNIQUE (name, container_id),
    CONSTRAINT container_video_devices_type_check CHECK (type IN ('camera', 'quillet', 'nvr', 'bridge'))
);

CREATE TABLE container_video_device_channels (
    id                        bigserial     NOT NULL PRIMARY KEY,
    name                      varchar(255)  NOT NULL,
    vms_uid                   varchar(1024) NULL,
    container_video_device_id bigint        NOT NULL REFERENCES container_video_devices (id)
);

CREATE TABLE container_video_device_streams (
    id         bigserial      NOT NULL PRIMARY KEY,
    channel_id integer        NOT NULL REFERENCES container_video_device_channels (id),
    resolution text           NOT NULL,
    fps        integer        NOT NULL,
    codec      text           NOT NULL,
    bitrate    numeric(10, 3) NOT NULL,
    detectors  text[]         NULL
);
CREATE UNIQUE INDEX container_video_device_streams_id_channel_id_index ON container_video_device_streams (id, channel_id);

-- password keeps the device password encrypted: 432 characters hold a password of 200 bytes.
CREATE TABLE device_tunnels (
    id           BIGSERIAL    NOT NULL PRIMARY KEY,
    name         VARCHAR(200) NOT NULL,
    device_id    VARCHAR(200) NOT NULL,
    domain_id    BIGINT       NOT NULL REFERENCES domain (id),
    brand        VARCHAR(200) NULL,
    model        VARCHAR(200) NULL,
    firmware     VARCHAR(200) NULL,
    type         VARCHAR(20)  NULL,
    login        VARCHAR(200) NULL,
    password     VARCHAR(432) NULL,
    create_time  TIMESTAMPTZ  NOT NULL,
    expires_at   TIMESTAMPTZ  NULL,
    history_time TIMESTAMPTZ  NULL,
    platform     VARCHAR(200) NULL
);
CREATE INDEX device_tunnels_domain_id_index ON device_tunnels (domain_id);
CREATE UNIQUE INDEX device_tunnels_device_id_unique_index ON device_tunnels (device_id) WHERE history_time IS NULL;

CREATE TABLE domain_device_bind (
    id                  BIGSERIAL     NOT NULL PRIMARY KEY,
    domain_id           BIGINT        NOT NULL REFERENCES domain (id),
    device_tunnels_id   BIGINT        NOT NULL REFERENCES device_tunnels (id),
    container_id        BIGINT        NULL REFERENCES containers (id),
    camera_vms_uid      VARCHAR(1024) NOT NULL DEFAULT '',
    event_source_uid    VARCHAR(1024) NULL,
    container_device_id BIGINT        NULL REFERENCES container_video_devices (id)
);

CREATE TABLE streaming_info (
    id           BIGSERIAL    NOT NULL PRIMARY KEY,
    key          VARCHAR(64)  NOT NULL,
    name         VARCHAR(100) NOT NULL,
    user_id      BIGINT       NOT NULL REFERENCES users (id),
    create_time  TIMESTAMPTZ  NULL,
    history_time TIMESTAMPTZ  NULL
);

CREATE TABLE zn_sync_faces (
    domain_id      BIGINT                      NOT NULL REFERENCES domain (id),
    domain_version TIMESTAMP WITHOUT TIME ZONE NOT NULL,
    server_name    VARCHAR(64)                 NULL
);
CREATE UNIQUE INDEX zn_sync_faces_domain_id_server_name_index ON zn_sync_faces (domain_id, server_name);

CREATE TABLE zn_sync_lpr (
    domain_id      BIGINT      NOT NULL REFERENCES domain (id),
    domain_version TIMESTAMPTZ NULL,
    server_name    VARCHAR(64) NULL
);
CREATE UNIQUE INDEX zn_sync_lpr_domain_id_server_name_index ON zn_sync_lpr (domain_id, server_name);

CREATE TABLE cron_jobs (
    id        UUID        NOT NULL PRIMARY KEY,
    type      VARCHAR(32) NOT NULL,
    cron_code VARCHAR(50) NOT NULL,
    time_zone VARCHAR(20) NULL,
    meta      JSON        NULL
);

-- +migrate Down
DROP TABLE cron_jobs;
DROP TABLE zn_sync_lpr;
DROP TABLE zn_sync_faces;
DROP TABLE streaming_info;
DROP TABLE domain_device_bind;
DROP TABLE device_tunnels;
DROP TABLE container_video_device_streams;
DROP TABLE container_video_device_channels;
DROP TABLE container_video_devices;
DROP TABLE containers;
DROP TABLE temp_storage;
DROP TABLE site;
DROP TABLE domain_subscriptions;
DROP TABLE domain_fields_values;
DROP TABLE domain_fields;
DROP TABLE domain_add_token;
DROP TABLE zrp_nonce;
DROP TABLE zrp_domain_nodes;
DROP TABLE domain;
