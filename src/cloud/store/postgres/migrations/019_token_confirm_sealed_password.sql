-- A pending sign-up keeps its password sealed (hex of IV and ciphertext, 32 + 2n characters for n
-- bytes), as users.zn_password does: the column takes the sealed form of the longest password a
-- user may be given (128 bytes), where its first width held the sealed form of 34 bytes only.
-- +migrate Up
ALTER TABLE token_confirm ALTER COLUMN password TYPE VARCHAR(288);

-- +migrate Down
-- Rows of longer sealed passwords would not fit the former width: the column stays as it is.
