-- Media, watch-list, backup and notification tables: file records and exported media, push
-- devices, blocked e-mail addresses, storage quotas, face lists, plate lists and backups.
-- +migrate Up
CREATE TABLE file_info (
    id                 BIGSERIAL    NOT NULL PRIMARY KEY,
    key                TEXT         NOT NULL,
    uploaded_size      BIGINT       NOT NULL,
    domain_id          BIGINT       NULL REFERENCES domain (id),
    create_time        TIMESTAMPTZ  NOT NULL,
    history_time       TIMESTAMPTZ  NULL,
    history_reason     TEXT         NULL,
    history_user_id    BIGINT       NULL REFERENCES users (id),
    mime_type          VARCHAR(32)  NOT NULL DEFAULT 'application/octet-stream',
    original_name      VARCHAR(256) NOT NULL DEFAULT 'file',
    part_index         BIGINT       NOT NULL DEFAULT 0,
    ready              BOOLEAN      NOT NULL DEFAULT true,
    target_size        BIGINT       NOT NULL DEFAULT 0,
    expire_time        TIMESTAMPTZ  NULL,
    user_id            BIGINT       NULL,
    storage_limit_type VARCHAR(10)  NOT NULL DEFAULT 'renewable'
);
CREATE INDEX file_info__domain_id_index ON file_info (domain_id) WHERE history_time IS NULL;
CREATE INDEX file_info__domain_id_create_time_index ON file_info (domain_id, create_time) WHERE history_time IS NULL;

CREATE TABLE mm_export_file (
    id                    BIGSERIAL    NOT NULL PRIMARY KEY,
    reason                TEXT         NOT NULL,
    recording_start       TIMESTAMPTZ  NULL,
    recording_end         TIMESTAMPTZ  NULL,
    file_info_id          BIGINT       NOT NULL,
    recording_start_local TIMESTAMPTZ  NULL,
    recording_end_local   TIMESTAMPTZ  NULL,
    username              VARCHAR(100) NULL,
    comment               TEXT         NULL,
    camera_id             VARCHAR(256) NULL,
    camera_name           VARCHAR(256) NULL,
    is_manual             BOOLEAN      NOT NULL DEFAULT false,
    link_expiry_time      TIMESTAMPTZ  NULL,
    access_password       VARCHAR(256) NULL,
    CONSTRAINT mm_export_file_file_info_id_fkey FOREIGN KEY (file_info_id) REFERENCES file_info (id)
);
CREATE INDEX mm_export_file__file_info_id_index ON mm_export_file (file_info_id);

CREATE TABLE user_device (
    id                   BIGSERIAL    NOT NULL PRIMARY KEY,
    user_id              BIGINT       NULL REFERENCES users (id),
    domain_id            BIGINT       NULL REFERENCES domain (id),
    device_type          VARCHAR(32)  NOT NULL,
    device_token         VARCHAR(256) NOT NULL,
    create_time          TIMESTAMPTZ  NOT NULL,
    history_time         TIMESTAMPTZ  NULL,
    server_name          TEXT         NULL,
    locale               TEXT         NULL,
    mobile_app_server_id TEXT         NOT NULL DEFAULT '',
    sandbox              INTEGER      NULL DEFAULT 0,
    bundle_id            VARCHAR(256) NULL,
    snooze_until         TIMESTAMPTZ  NULL,
    snooze_from          TIMESTAMPTZ  NULL,
    snooze_to            TIMESTAMPTZ  NULL,
    timezone             VARCHAR(128) NULL,
    message_type         VARCHAR(16)  NOT NULL DEFAULT 'both'
);
CREATE UNIQUE INDEX user_device__domain_index ON user_device (domain_id, device_type, device_token)
    WHERE domain_id IS NOT NULL AND history_time IS NULL;
CREATE UNIQUE INDEX user_device__user_domain_index ON user_device (user_id, domain_id, device_type, device_token)
    WHERE user_id IS NOT NULL AND history_time IS NULL;
CREATE INDEX idx_user_device_active ON user_device (domain_id, user_id)
    WHERE history_time IS NULL AND bundle_id <> '';

CREATE TABLE blocked_email (
    id           BIGSERIAL   NOT NULL PRIMARY KEY,
    email        VARCHAR     NOT NULL,
    time_created TIMESTAMPTZ NOT NULL,
    reason       VARCHAR     NOT NULL,
    CONSTRAINT "blocked_email__email_UNIQUE" UNIQUE (email)
);

CREATE TABLE storage_quota (
    id              BIGSERIAL   NOT NULL PRIMARY KEY,
    domain_id       BIGINT      NULL REFERENCES domain (id),
    daily_quota     BIGINT      NULL,
    monthly_quota   BIGINT      NULL,
    user_id         BIGINT      NULL REFERENCES users (id),
    daily_started   TIMESTAMPTZ NULL,
    daily_used      BIGINT      NULL,
    monthly_started TIMESTAMPTZ NULL,
    monthly_used    BIGINT      NULL,
    fixed_quota     BIGINT      NULL,
    fixed_used      BIGINT      NULL
);
CREATE UNIQUE INDEX storage_quota_unique_domain ON storage_quota (domain_id) WHERE domain_id IS NOT NULL AND domain_id > 0;

CREATE TABLE face_list (
    id           BIGSERIAL        NOT NULL PRIMARY KEY,
    owner_id     BIGINT           NOT NULL REFERENCES users (id),
    name         VARCHAR(100)     NOT NULL,
    description  VARCHAR(1024)    NOT NULL DEFAULT '',
    score        DOUBLE PRECISION NULL DEFAULT 0.5,
    vms_id       VARCHAR(64)      NOT NULL DEFAULT uuid_generate_v4(),
    change_time  TIMESTAMPTZ      NOT NULL DEFAULT now(),
    history_time TIMESTAMPTZ      NULL
);
CREATE UNIQUE INDEX face_list_name_unique_index ON face_list (name, owner_id) WHERE history_time IS NULL;

CREATE TABLE face (
    id                 BIGSERIAL    NOT NULL PRIMARY KEY,
    face_list_id       BIGINT       NOT NULL REFERENCES face_list (id),
    file_info_id       BIGINT       NOT NULL REFERENCES file_info (id),
    change_time        TIMESTAMPTZ  NOT NULL DEFAULT now(),
    name               VARCHAR      NOT NULL,
    comment            TEXT         NOT NULL,
    vms_id             VARCHAR(64)  NOT NULL DEFAULT uuid_generate_v4(),
    face_list_vms_id   VARCHAR(64)  NOT NULL DEFAULT uuid_generate_v4(),
    meta               JSON         NULL,
    age                INT          NULL,
    gender             VARCHAR(15)  NULL,
    title              VARCHAR(255) NULL,
    department         VARCHAR(255) NULL,
    surname            VARCHAR(255) NULL,
    additional_comment TEXT         NULL,
    CONSTRAINT "gender_type_CHECK" CHECK (gender IN ('unknown', 'male', 'female'))
);
CREATE INDEX faces__file_info_id_index ON face (file_info_id);
CREATE INDEX face__trgm_idx_name ON face USING gin (name gin_trgm_ops);
CREATE INDEX face__trgm_idx_comment ON face USING gin (comment gin_trgm_ops);

CREATE TABLE face_list_domain_node_bind (
    id             BIGSERIAL   NOT NULL PRIMARY KEY,
    face_list_id   BIGINT      NOT NULL REFERENCES face_list (id),
    domain_node_id BIGINT      NOT NULL REFERENCES domain_nodes (id),
    create_time    TIMESTAMPTZ NOT NULL,
    history_time   TIMESTAMPTZ NULL
);
CREATE UNIQUE INDEX unique_face_list_domain_node_bind ON face_list_domain_node_bind (face_list_id, domain_node_id)
    WHERE history_time IS NULL;
CREATE INDEX idx_face_bind_domain_node_history ON face_list_domain_node_bind (domain_node_id, history_time);

CREATE TABLE lpr_list (
    id           BIGSERIAL        NOT NULL PRIMARY KEY,
    owner_id     BIGINT           NOT NULL REFERENCES users (id),
    name         VARCHAR(100)     NOT NULL,
    description  VARCHAR(1024)    NOT NULL DEFAULT '',
    vms_id       VARCHAR(64)      NOT NULL DEFAULT uuid_generate_v4(),
    score        DOUBLE PRECISION NOT NULL DEFAULT 0.85,
    change_time  TIMESTAMPTZ      NOT NULL DEFAULT now(),
    history_time TIMESTAMPTZ      NULL,
    CONSTRAINT lpr_list_vms_id_key UNIQUE (vms_id),
    CONSTRAINT "score_interval_CHECK" CHECK (score >= 0 AND score <= 1)
);
CREATE INDEX lpr_list_owner_id_index ON lpr_list (owner_id);

CREATE TABLE lpr_number (
    id              BIGSERIAL    NOT NULL PRIMARY KEY,
    number          VARCHAR(51)  NOT NULL,
    vms_id          VARCHAR(64)  NOT NULL DEFAULT uuid_generate_v4(),
    lpr_list_id     BIGINT       NOT NULL REFERENCES lpr_list (id),
    change_time     TIMESTAMPTZ  NOT NULL DEFAULT now(),
    history_time    TIMESTAMPTZ  NULL,
    lpr_list_vms_id VARCHAR(64)  NULL REFERENCES lpr_list (vms_id),
    comment         VARCHAR(256) NULL,
    create_time     TIMESTAMPTZ  NOT NULL DEFAULT now(),
    expires_at      TIMESTAMPTZ  NULL DEFAULT NULL,
    file_info_id    BIGINT       NULL DEFAULT NULL,
    CONSTRAINT lpr_number_vms_id_key UNIQUE (vms_id),
    CONSTRAINT lpr_number__number_is_up CHECK (UPPER(number) = number)
);
CREATE UNIQUE INDEX plate_number_unique_index ON lpr_number (number, lpr_list_id) WHERE history_time IS NULL;
CREATE INDEX lpr_number_trgm_idx ON lpr_number USING gin (number gin_trgm_ops);

CREATE TABLE lpr_list_domain_node_bind (
    id             BIGSERIAL   NOT NULL PRIMARY KEY,
    lpr_list_id    BIGINT      NOT NULL REFERENCES lpr_list (id),
    domain_node_id BIGINT      NOT NULL REFERENCES domain_nodes (id),
    create_time    TIMESTAMPTZ NOT NULL,
    history_time   TIMESTAMPTZ NULL
);
CREATE UNIQUE INDEX unique_lpr_list_domain_node_bind ON lpr_list_domain_node_bind (lpr_list_id, domain_node_id)
    WHERE history_time IS NULL;
CREATE INDEX idx_lpr_bind_domain_node_history ON lpr_list_domain_node_bind (domain_node_id, history_time);

CREATE TABLE domain_backups (
    id              BIGSERIAL    NOT NULL PRIMARY KEY,
    title           VARCHAR(200) NOT NULL,
    domain_id       BIGINT       NOT NULL REFERENCES domain (id),
    create_time     TIMESTAMPTZ  NOT NULL,
    is_need_keep    BOOLEAN      NOT NULL,
    is_manual       BOOLEAN      NOT NULL DEFAULT false,
    creator_user_id BIGINT       NULL REFERENCES users (id)
);
CREATE INDEX domain_backups__domain_id_index ON domain_backups (domain_id);

CREATE TABLE domain_node_backups (
    id               BIGSERIAL    NOT NULL PRIMARY KEY,
    node_name        VARCHAR(255) NOT NULL,
    domain_backup_id BIGINT       NOT NULL REFERENCES domain_backups (id),
    file_key         VARCHAR(64)  NOT NULL,
    hash_md5         VARCHAR(30)  NOT NULL,
    create_time      TIMESTAMPTZ  NOT NULL
);
CREATE INDEX domain_node_backups__backup_id_index ON domain_node_backups (domain_backup_id);

CREATE TABLE domain_backup_restore_tasks (
    id            BIGSERIAL     NOT NULL PRIMARY KEY,
    backup_id     BIGINT        NOT NULL REFERENCES domain_backups (id),
    domain_id     BIGINT        NOT NULL REFERENCES domain (id),
    status        VARCHAR(30)   NOT NULL,
    create_time   TIMESTAMPTZ   NOT NULL,
    restore_nodes VARCHAR(50)[] NULL,
    message       VARCHAR(1024) NULL
);
CREATE INDEX domain_backups_restore__backup_id_index ON domain_backup_restore_tasks (backup_id);

CREATE TABLE domain_make_backup_tasks (
    id          BIGSERIAL   NOT NULL PRIMARY KEY,
    domain_id   BIGINT      NOT NULL REFERENCES domain (id),
    backup_id   BIGINT      NULL REFERENCES domain_backups (id),
    status      VARCHAR(30) NOT NULL,
    create_time TIMESTAMPTZ NOT NULL,
    is_manual   BOOLEAN     NOT NULL,
    message     TEXT        NULL
);

CREATE TABLE domain_backups_schedule (
    id       UUID NOT NULL PRIMARY KEY,
    schedule JSON NOT NULL
);

-- +migrate Down
DROP TABLE domain_backups_schedule;
DROP TABLE domain_make_backup_tasks;
DROP TABLE domain_backup_restore_tasks;
DROP TABLE domain_node_backups;
DROP TABLE domain_backups;
DROP TABLE lpr_list_domain_node_bind;
DROP TABLE lpr_number;
DROP TABLE lpr_list;
DROP TABLE face_list_domain_node_bind;
DROP TABLE face;
DROP TABLE face_list;
DROP TABLE storage_quota;
DROP TABLE blocked_email;
DROP TABLE user_device;
DROP TABLE mm_export_file;
DROP TABLE file_info;
