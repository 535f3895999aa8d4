-- Built-in administrators whose announcement to the analytics side the queue server has not
-- taken yet. The account's creation writes the row in its transaction; the row goes once the queue
-- server has taken the announcement, so a process that ends in between (killed, or stopped while
-- the queue was away) announces the account at its next start instead of leaving one that the
-- analytics side never hears of.
-- +migrate Up
CREATE TABLE user_create_announcement (
    user_id     BIGINT      NOT NULL PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    create_time TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- +migrate Down
DROP TABLE IF EXISTS user_create_announcement;
