-- Indexes for what the gateway and the consoles actually ask of a full
-- database. Indexes only: no column, constraint or query result changes.

-- migrate:up
-- The admin metrics read usage by time over every workspace. A B-tree, not
-- BRIN: BRIN relies on the rows lying in time order, and a key deletion
-- rewrites the key's rows, after which new rows fill the freed space all
-- over the table and every range seems to hold recent rows.
CREATE INDEX usage_logs_created_idx ON usage_logs (created_at);

-- The workspace's usage pages: carrying the row id lets a deep page be
-- counted off in the index alone, without reading the rows it skips.
DROP INDEX usage_logs_org_created_idx;
CREATE INDEX usage_logs_org_created_idx ON usage_logs (organization_id, created_at) INCLUDE (id);

-- Deleting an API key sets its references to NULL in these three tables;
-- without an index each delete reads them whole.
CREATE INDEX usage_logs_api_key_idx ON usage_logs (api_key_id);
CREATE INDEX api_request_logs_api_key_idx ON api_request_logs (api_key_id);
CREATE INDEX rate_limit_violations_api_key_idx ON rate_limit_violations (api_key_id);

-- Only calls made with a workspace's own provider key name one, and the
-- index is only ever searched for a key (deleting the key clears its rows):
-- the other rows need no entry there, which pays for one of the two new
-- indexes on every request logged.
DROP INDEX usage_logs_provider_key_created_idx;
CREATE INDEX usage_logs_provider_key_created_idx ON usage_logs (user_provider_key_id, created_at)
  WHERE user_provider_key_id IS NOT NULL;

-- Sign-in, provisioning and invitations look addresses up ignoring case.
CREATE INDEX users_lower_email_idx ON users (lower(email));
CREATE INDEX organization_invites_lower_email_idx ON organization_invites (lower(email));

-- Every payment webhook finds its purchase by the gateway's reference.
CREATE INDEX transactions_provider_reference_idx ON transactions (provider_reference);

-- The unfiltered admin lists, newest first; the latest violations also
-- serve the counts of violations by time.
CREATE INDEX admin_audit_logs_created_idx ON admin_audit_logs (created_at);
CREATE INDEX transactions_created_idx ON transactions (created_at);
CREATE INDEX webhook_events_received_idx ON webhook_events (received_at);
CREATE INDEX rate_limit_violations_created_idx ON rate_limit_violations (created_at);

-- migrate:down
DROP INDEX IF EXISTS rate_limit_violations_created_idx;
DROP INDEX IF EXISTS webhook_events_received_idx;
DROP INDEX IF EXISTS transactions_created_idx;
DROP INDEX IF EXISTS admin_audit_logs_created_idx;
DROP INDEX IF EXISTS transactions_provider_reference_idx;
DROP INDEX IF EXISTS organization_invites_lower_email_idx;
DROP INDEX IF EXISTS users_lower_email_idx;
DROP INDEX IF EXISTS usage_logs_provider_key_created_idx;
CREATE INDEX usage_logs_provider_key_created_idx ON usage_logs (user_provider_key_id, created_at);
DROP INDEX IF EXISTS rate_limit_violations_api_key_idx;
DROP INDEX IF EXISTS api_request_logs_api_key_idx;
DROP INDEX IF EXISTS usage_logs_api_key_idx;
DROP INDEX IF EXISTS usage_logs_org_created_idx;
CREATE INDEX usage_logs_org_created_idx ON usage_logs (organization_id, created_at);
DROP INDEX IF EXISTS usage_logs_created_idx;
