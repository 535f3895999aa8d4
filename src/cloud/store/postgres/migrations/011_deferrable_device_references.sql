-- The references to container video devices may be checked at the end of a transaction, so that
-- a container's devices can be deleted and put back with their ids in one transaction (the
-- roll-back of a container) without a bind or a channel pointing at a missing row at commit.
-- +migrate Up
ALTER TABLE container_video_device_channels
    ALTER CONSTRAINT container_video_device_channels_container_video_device_id_fkey DEFERRABLE INITIALLY IMMEDIATE;
ALTER TABLE domain_device_bind
    ALTER CONSTRAINT domain_device_bind_container_device_id_fkey DEFERRABLE INITIALLY IMMEDIATE;

-- +migrate Down
ALTER TABLE domain_device_bind
    ALTER CONSTRAINT domain_device_bind_container_device_id_fkey NOT DEFERRABLE;
ALTER TABLE container_video_device_channels
    ALTER CONSTRAINT container_video_device_channels_container_video_device_id_fkey NOT DEFERRABLE;
