-- The tables. Applied by scripts/run and the test scripts; the service
-- itself never creates or alters tables.
--
-- Addresses are unique exactly as sent (case-sensitive): the service stores
-- and looks up the address byte for byte, so a unique index on lower(email)
-- would refuse registrations that the lookup could never find.
--
-- `session_generation` counts the revocations of a user's sessions: with
-- account_management on, a login writes the generation it read into the
-- cookie, and the authentication gate refuses a cookie whose generation is
-- not the row's. A password change, a sign-out everywhere and nothing else
-- raise it.
CREATE TABLE IF NOT EXISTS users (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  email text NOT NULL,
  encrypted_password text NOT NULL,
  session_generation bigint NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS users_email_key ON users (email);

-- Login attempts per address, shared by every instance of the service and
-- written only while login_max_failures is above 0. An address is keyed by
-- the SHA-256 of its UTF-8 bytes exactly as sent, the form the login looks
-- users up by, so the key has a fixed size whatever the address and the
-- table holds no addresses in clear. A row counts `failures`, the attempts
-- claimed in the window that ends at `window_ends` and not taken back by a
-- right password; `banned_until`, once set, refuses logins for the address
-- until then. A row whose window and ban have both passed says nothing any
-- more; logins delete a few such rows each, oldest first (the index below),
-- so stale rows never pile up.
CREATE TABLE IF NOT EXISTS login_failures (
  email_digest bytea PRIMARY KEY,
  failures integer NOT NULL,
  window_ends timestamptz NOT NULL,
  banned_until timestamptz
);
CREATE INDEX IF NOT EXISTS login_failures_stale_key
  ON login_failures ((greatest(window_ends, banned_until)));
