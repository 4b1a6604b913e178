-- The usage log: one row per committed request id.

-- name: InsertUsageLog :one
-- params: id text, request_id text, user_id text, organization_id text?, api_key_id text?, model_id text
-- params: ai_account_id text?, user_provider_key_id text?, streamed bool, outcome UsageOutcome
-- params: usage_source UsageSource, commit_trigger CommitTrigger, billing_mode BillingMode
-- params: tokens_in int32, tokens_out int32, cache_read_tokens int32, cache_write_tokens int32, images int32
-- params: credits_charged numeric, failover_attempts int32, ttfb_ms int32?, duration_ms int32?, error_message text?
-- result: UsageLog
-- A request id already logged writes nothing and finds no row: that is how
-- a commit learns it ran before.
INSERT INTO usage_logs ({UsageLog:written})
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23)
ON CONFLICT (request_id) DO NOTHING
RETURNING {UsageLog};

-- name: GetUsageLogByRequestID :one
-- params: request_id text
-- result: UsageLog
SELECT {UsageLog} FROM usage_logs WHERE request_id = $1;

-- name: ListUsageByUser :many
-- params: user_id text, limit int32, offset int32
-- result: UsageLog
SELECT {UsageLog} FROM usage_logs WHERE user_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3;

-- name: SumUsageByUser :one
-- params: user_id text
-- row: requests int64, tokens_in int64, tokens_out int64, cache_read_tokens int64, cache_write_tokens int64
-- row: credits_charged numeric
SELECT count(*) AS requests,
       COALESCE(sum(tokens_in), 0) AS tokens_in,
       COALESCE(sum(tokens_out), 0) AS tokens_out,
       COALESCE(sum(cache_read_tokens), 0) AS cache_read_tokens,
       COALESCE(sum(cache_write_tokens), 0) AS cache_write_tokens,
       COALESCE(sum(credits_charged), 0) AS credits_charged
  FROM usage_logs
 WHERE user_id = $1;

-- name: CountUsageByOrg :one
-- params: organization_id text?
-- result: int64
SELECT count(*) FROM usage_logs WHERE organization_id = $1;

-- name: ListUsageByOrgDetailed :many
-- params: organization_id text?, limit int32, offset int32
-- row: ...UsageLog, model_slug text, model_display_name text, model_icon text?, account_name text?
-- The page is cut first, from the workspace's index alone (it carries the
-- row ids), so the rows a deep page skips are neither read nor joined. The
-- joins keep every row and add none: a used model cannot be deleted, and a
-- model has at most one detail row.
SELECT {l.UsageLog},
       m.slug AS model_slug, m.display_name AS model_display_name, d.icon AS model_icon, a.name AS account_name
  FROM (SELECT id, created_at
          FROM usage_logs
         WHERE organization_id = $1
         ORDER BY created_at DESC
         LIMIT $2 OFFSET $3) page
  JOIN usage_logs l ON l.id = page.id
  JOIN models m ON m.id = l.model_id
  LEFT JOIN model_details d ON d.model_id = m.id
  LEFT JOIN ai_accounts a ON a.id = l.ai_account_id
 ORDER BY page.created_at DESC;
