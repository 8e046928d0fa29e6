-- The users table. Applied by scripts/run and the test scripts; the service
-- itself never creates or alters tables.
--
-- Addresses are unique exactly as sent (case-sensitive): the service stores
-- and looks up the address byte for byte, so a unique index on lower(email)
-- would refuse registrations that the lookup could never find.
CREATE TABLE IF NOT EXISTS users (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  email text NOT NULL,
  encrypted_password text NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS users_email_key ON users (email);
