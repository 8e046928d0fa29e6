-- Adds the revocation count of a user's sessions to a database made by an
-- earlier schema.sql; account_management needs it. Safe to apply more than
-- once.
--
-- With account_management on, a login writes the user's generation into the
-- cookie, and the authentication gate refuses a cookie whose generation is
-- not the row's. A password change and a sign-out everywhere raise it.
-- Existing rows start at 0, the generation of every cookie issued before
-- the key was turned on.
ALTER TABLE users ADD COLUMN IF NOT EXISTS session_generation bigint NOT NULL DEFAULT 0;
