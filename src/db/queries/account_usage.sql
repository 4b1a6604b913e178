-- What the admin pages show in place of bare ids and of counters nothing
-- keeps up to date.

-- name: AccountCallCounts :many
-- params: since timestamptz
-- row: ai_account_id text?, requests int64, failures int64, last_at timestamptz
-- The usage rows, and the calls that failed on the account before any
-- usage row (every attempt failed): each of those is a request and a
-- failure.
SELECT ai_account_id, sum(requests)::bigint AS requests, sum(failures)::bigint AS failures,
       max(last_at) AS last_at
  FROM (SELECT ai_account_id, count(*) AS requests,
               count(*) FILTER (WHERE outcome <> 'SUCCESS') AS failures,
               max(created_at) AS last_at
          FROM usage_logs
         WHERE ai_account_id IS NOT NULL AND created_at >= $1
         GROUP BY ai_account_id
        UNION ALL
        SELECT ai_account_id, count(*), count(*), max(created_at)
          FROM api_request_logs
         WHERE ai_account_id IS NOT NULL AND created_at >= $1 AND NOT ok
         GROUP BY ai_account_id) t
 GROUP BY ai_account_id;

-- name: AuditSubjectNames :many
-- params: ids text[]
-- row: id text, name text
-- What people call the users, workspaces, models, accounts, packages, keys
-- and payment gateways an audit page names by id.
SELECT id, email::text AS name FROM users WHERE id = ANY($1::text[])
UNION ALL SELECT id, name::text FROM organizations WHERE id = ANY($1::text[])
UNION ALL SELECT id, display_name::text FROM models WHERE id = ANY($1::text[])
UNION ALL SELECT id, name::text FROM ai_accounts WHERE id = ANY($1::text[])
UNION ALL SELECT id, title::text FROM packages WHERE id = ANY($1::text[])
UNION ALL SELECT id, name::text FROM api_keys WHERE id = ANY($1::text[])
UNION ALL SELECT id, display_name::text FROM payment_gateway_configs WHERE id = ANY($1::text[]);
