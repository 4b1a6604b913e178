-- Sessions live in signed cookies, so the server ends them by counting: a
-- cookie carries the session generation of its user at sign-in and is
-- honoured only while the user's count is the same. Every change that must
-- end a user's sessions (a new password, disabled or enabled, closed, a new
-- role) moves the count on, in the database itself, so no writer can forget.

-- migrate:up
ALTER TABLE users ADD COLUMN session_generation integer NOT NULL DEFAULT 0;

CREATE FUNCTION users_end_sessions() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.password_hash IS DISTINCT FROM OLD.password_hash
     OR NEW.disabled_at IS DISTINCT FROM OLD.disabled_at
     OR NEW.closed_at IS DISTINCT FROM OLD.closed_at
     OR NEW.role IS DISTINCT FROM OLD.role THEN
    NEW.session_generation := OLD.session_generation + 1;
  END IF;
  RETURN NEW;
END $$;

CREATE TRIGGER users_end_sessions BEFORE UPDATE ON users
  FOR EACH ROW EXECUTE FUNCTION users_end_sessions();

-- migrate:down
DROP TRIGGER IF EXISTS users_end_sessions ON users;
DROP FUNCTION IF EXISTS users_end_sessions();
ALTER TABLE users DROP COLUMN IF EXISTS session_generation;
