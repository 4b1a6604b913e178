-- What the gateway recorded of each upstream account's calls: the account
-- list shows these instead of counters nothing keeps up to date.

-- name: AccountCallCounts :many
-- params: since timestamptz
-- row: ai_account_id text?, requests int64, failures int64, last_at timestamptz
SELECT ai_account_id, count(*) AS requests,
       count(*) FILTER (WHERE outcome <> 'SUCCESS') AS failures,
       max(created_at) AS last_at
  FROM usage_logs
 WHERE ai_account_id IS NOT NULL AND created_at >= $1
 GROUP BY ai_account_id;
