-- When a client's session began: the issue time of the tokens of the login that opened it. A
-- login from a client whose session had ended (a logout, an administrator's end, a block, its
-- expiry) opens a new one on the same row, and the access tokens of the ended session, issued
-- before it, vouch for nothing any more. A login onto a live session keeps its start, and
-- renewals keep it too. Rows from before this column read NULL and date no token.
-- +migrate Up
ALTER TABLE user_session ADD COLUMN started_at TIMESTAMPTZ;

-- +migrate Down
ALTER TABLE user_session DROP COLUMN started_at;
