-- A call the gateway could not serve leaves a request log row; the account
-- whose failure the caller was answered with is kept on it, so that the
-- account's failures count the calls that never reached a usage row.

-- migrate:up
ALTER TABLE api_request_logs
  ADD COLUMN ai_account_id varchar(30) REFERENCES ai_accounts (id) ON DELETE SET NULL;
CREATE INDEX api_request_logs_account_created_idx ON api_request_logs (ai_account_id, created_at);

-- migrate:down
DROP INDEX IF EXISTS api_request_logs_account_created_idx;
ALTER TABLE api_request_logs DROP COLUMN IF EXISTS ai_account_id;
