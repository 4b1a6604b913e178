-- What the admin operations console needs to stay fast on a year of data:
-- indexes, the trigram extension, the audit log's entry counts kept by
-- trigger, and no parallel workers for the two logs. No existing column
-- or constraint changes.

-- migrate:up
-- Substring searches (ILIKE '%text%') of the user list and the audit log.
-- pg_trgm ships with PostgreSQL and is a trusted extension: the owner of
-- the database may create it.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- The platform figures add up every call of a window (up to 30 days): the
-- time index carries what they sum and group by, so they read the index
-- alone and never the rows. It replaces the bare time index rather than
-- joining it, so a logged call still writes one time index.
DROP INDEX usage_logs_created_idx;
CREATE INDEX usage_logs_created_idx ON usage_logs (created_at)
  INCLUDE (user_id, model_id, ai_account_id, user_provider_key_id, outcome, streamed, tokens_in, tokens_out,
           cache_read_tokens, cache_write_tokens, images, credits_charged, failover_attempts, duration_ms);

-- A user's all-time totals on the user page, from the index alone.
DROP INDEX usage_logs_user_created_idx;
CREATE INDEX usage_logs_user_created_idx ON usage_logs (user_id, created_at)
  INCLUDE (tokens_in, tokens_out, credits_charged);

-- Successful sales by day of activation.
CREATE INDEX transactions_activated_idx ON transactions (activated_at) WHERE status = 'SUCCESS';

-- The user list, newest account first, and its search.
CREATE INDEX users_created_idx ON users (created_at);
CREATE INDEX users_search_idx ON users USING gin (email gin_trgm_ops, name gin_trgm_ops);

-- The audit log pages by (time, id), newest first, with or without an
-- action or target filter: a page continues after the last entry of the
-- one before it instead of counting entries off.
DROP INDEX admin_audit_logs_created_idx;
CREATE INDEX admin_audit_logs_created_idx ON admin_audit_logs (created_at, id);
DROP INDEX admin_audit_logs_action_created_idx;
CREATE INDEX admin_audit_logs_action_created_idx ON admin_audit_logs (action, created_at, id);
CREATE INDEX admin_audit_logs_target_created_idx ON admin_audit_logs (target_type, created_at, id);
-- The audit search: every field it looks in.
CREATE INDEX admin_audit_logs_search_idx ON admin_audit_logs
  USING gin (action gin_trgm_ops, target_type gin_trgm_ops, target_id gin_trgm_ops, reason gin_trgm_ops,
             ip_address gin_trgm_ops);

-- The number of entries per action and target type, kept by the log's own
-- triggers whoever writes it: the filter lists and the unsearched counts
-- of the audit page read these few rows instead of counting the log. A
-- statement adds its rows up once, in key order, so two statements never
-- wait on each other's counters crosswise. Counters that fall to zero stay
-- (readers skip them).
CREATE TABLE admin_audit_log_counts (
  action      varchar(64) NOT NULL,
  target_type varchar(32) NOT NULL,
  entries     bigint      NOT NULL,
  PRIMARY KEY (action, target_type)
);

CREATE FUNCTION count_admin_audit_logs() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    DELETE FROM admin_audit_log_counts;
    RETURN NULL;
  END IF;
  IF TG_OP IN ('DELETE', 'UPDATE') THEN
    UPDATE admin_audit_log_counts c
       SET entries = c.entries - g.n
      FROM (SELECT action, target_type, count(*) AS n FROM old_rows GROUP BY 1, 2 ORDER BY 1, 2) g
     WHERE c.action = g.action AND c.target_type = g.target_type;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    INSERT INTO admin_audit_log_counts AS c (action, target_type, entries)
    SELECT action, target_type, count(*) FROM new_rows GROUP BY 1, 2 ORDER BY 1, 2
        ON CONFLICT (action, target_type) DO UPDATE SET entries = c.entries + EXCLUDED.entries;
  END IF;
  RETURN NULL;
END
$$;

CREATE TRIGGER admin_audit_logs_count_insert AFTER INSERT ON admin_audit_logs
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION count_admin_audit_logs();
CREATE TRIGGER admin_audit_logs_count_update AFTER UPDATE ON admin_audit_logs
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION count_admin_audit_logs();
CREATE TRIGGER admin_audit_logs_count_delete AFTER DELETE ON admin_audit_logs
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION count_admin_audit_logs();
CREATE TRIGGER admin_audit_logs_count_truncate AFTER TRUNCATE ON admin_audit_logs
  FOR EACH STATEMENT EXECUTE FUNCTION count_admin_audit_logs();

-- Creating the triggers locked the log against writers until the commit,
-- so no entry is counted twice or missed.
INSERT INTO admin_audit_log_counts (action, target_type, entries)
SELECT action, target_type, count(*) FROM admin_audit_logs GROUP BY 1, 2;

-- A page is one request on one connection: on a busy machine, starting
-- parallel workers for it cost more than they saved (the 30-day figures
-- took three times as long), and they are taken from the workers the rest
-- of the database shares.
ALTER TABLE usage_logs SET (parallel_workers = 0);
ALTER TABLE admin_audit_logs SET (parallel_workers = 0);

-- migrate:down
-- pg_trgm stays: dropping it is not this file's to decide once others use it.
ALTER TABLE admin_audit_logs RESET (parallel_workers);
ALTER TABLE usage_logs RESET (parallel_workers);
DROP TRIGGER IF EXISTS admin_audit_logs_count_truncate ON admin_audit_logs;
DROP TRIGGER IF EXISTS admin_audit_logs_count_delete ON admin_audit_logs;
DROP TRIGGER IF EXISTS admin_audit_logs_count_update ON admin_audit_logs;
DROP TRIGGER IF EXISTS admin_audit_logs_count_insert ON admin_audit_logs;
DROP FUNCTION IF EXISTS count_admin_audit_logs();
DROP TABLE IF EXISTS admin_audit_log_counts;
DROP INDEX IF EXISTS admin_audit_logs_search_idx;
DROP INDEX IF EXISTS admin_audit_logs_target_created_idx;
DROP INDEX IF EXISTS admin_audit_logs_action_created_idx;
CREATE INDEX admin_audit_logs_action_created_idx ON admin_audit_logs (action, created_at);
DROP INDEX IF EXISTS admin_audit_logs_created_idx;
CREATE INDEX admin_audit_logs_created_idx ON admin_audit_logs (created_at);
DROP INDEX IF EXISTS users_search_idx;
DROP INDEX IF EXISTS users_created_idx;
DROP INDEX IF EXISTS transactions_activated_idx;
DROP INDEX IF EXISTS usage_logs_user_created_idx;
CREATE INDEX usage_logs_user_created_idx ON usage_logs (user_id, created_at);
DROP INDEX IF EXISTS usage_logs_created_idx;
CREATE INDEX usage_logs_created_idx ON usage_logs (created_at);
