-- Read-only aggregates for the admin overview and metrics pages, the user
-- dashboard and the catalog's model pages. Failures are rows whose outcome
-- is anything but SUCCESS; days are UTC days. A transaction's amount is
-- the price charged, already net of any package discount, so sales sum it
-- as it stands.

-- name: ApiErrorsByModel :many
-- params: since timestamptz, limit int32
-- row: model_slug text, error_code text, error_type text, count int64, last_seen timestamptz
SELECT COALESCE(model_slug, '(tanpa model)') AS model_slug,
       COALESCE(error_code, '') AS error_code,
       COALESCE(error_type, '') AS error_type,
       count(*) AS count,
       max(created_at) AS last_seen
  FROM api_request_logs
 WHERE created_at >= $1 AND ok = false
 GROUP BY 1, 2, 3
 ORDER BY count DESC
 LIMIT $2;

-- name: ListRecentViolations :many
-- params: limit int32
-- row: ...RateLimitViolation, user_email text, user_name text?, key_name text?, key_prefix text?
SELECT {v.RateLimitViolation},
       u.email AS user_email, u.name AS user_name, k.name AS key_name, k.prefix AS key_prefix
  FROM rate_limit_violations v
  JOIN users u ON u.id = v.user_id
  LEFT JOIN api_keys k ON k.id = v.api_key_id
 ORDER BY v.created_at DESC
 LIMIT $1;

-- name: ModelIncidents :many
-- params: since timestamptz, limit int32
-- row: model_slug text, display_name text, outcome UsageOutcome, count int64, failovers int64, last_seen timestamptz
SELECT m.slug AS model_slug, m.display_name, l.outcome,
       count(*) AS count,
       COALESCE(sum(l.failover_attempts), 0) AS failovers,
       max(l.created_at) AS last_seen
  FROM usage_logs l
  JOIN models m ON m.id = l.model_id
 WHERE l.created_at >= $1 AND l.outcome <> 'SUCCESS'
 GROUP BY m.slug, m.display_name, l.outcome
 ORDER BY count DESC
 LIMIT $2;

-- name: ModelTokenTotalsByIDs :many
-- params: model_ids text[]
-- row: model_id text, tokens int64
SELECT model_id, COALESCE(sum(tokens_in::bigint + tokens_out::bigint), 0)::bigint AS tokens
  FROM usage_logs
 WHERE model_id = ANY($1::text[])
 GROUP BY model_id;

-- name: SalesByStatusCurrency :many
-- params: since timestamptz
-- row: currency text, status TransactionStatus, count int64, net numeric
SELECT currency, status, count(*) AS count,
       COALESCE(sum(amount), 0) AS net
  FROM transactions
 WHERE created_at >= $1
 GROUP BY currency, status
 ORDER BY currency, status;

-- name: SalesDailySeries :many
-- params: since timestamptz, limit int32
-- row: day timestamptz, currency text, count int64, net numeric
SELECT date_trunc('day', activated_at, 'UTC') AS day, currency, count(*) AS count,
       COALESCE(sum(amount), 0) AS net
  FROM transactions
 WHERE status = 'SUCCESS' AND activated_at IS NOT NULL AND activated_at >= $1
 GROUP BY 1, currency
 ORDER BY day DESC
 LIMIT $2;

-- name: TopUsersByUsage :many
-- params: since timestamptz, limit int32
-- row: id text, email text, name text?, role Role, requests int64, tokens_in int64, tokens_out int64, credits_charged numeric
SELECT u.id, u.email, u.name, u.role,
       count(*) AS requests,
       COALESCE(sum(l.tokens_in), 0) AS tokens_in,
       COALESCE(sum(l.tokens_out), 0) AS tokens_out,
       COALESCE(sum(l.credits_charged), 0) AS credits_charged
  FROM usage_logs l
  JOIN users u ON u.id = l.user_id
 WHERE l.created_at >= $1
 GROUP BY u.id
 ORDER BY credits_charged DESC
 LIMIT $2;

-- name: UsageByAccount :many
-- params: since timestamptz, limit int32
-- row: id text, name text, wire_format text, status AiAccountStatus, icon text?, requests int64, tokens_in int64
-- row: tokens_out int64, credits_charged numeric, failures int64, byok_requests int64, avg_duration_ms numeric
SELECT a.id, a.name, a.wire_format, a.status, a.icon,
       count(*) AS requests,
       COALESCE(sum(l.tokens_in), 0) AS tokens_in,
       COALESCE(sum(l.tokens_out), 0) AS tokens_out,
       COALESCE(sum(l.credits_charged), 0) AS credits_charged,
       count(*) FILTER (WHERE l.outcome <> 'SUCCESS') AS failures,
       count(*) FILTER (WHERE l.user_provider_key_id IS NOT NULL) AS byok_requests,
       COALESCE(avg(l.duration_ms), 0) AS avg_duration_ms
  FROM usage_logs l
  JOIN ai_accounts a ON a.id = l.ai_account_id
 WHERE l.created_at >= $1
 GROUP BY a.id
 ORDER BY credits_charged DESC
 LIMIT $2;

-- name: UsageByModel :many
-- params: since timestamptz, limit int32, organization_id text?
-- row: id text, slug text, display_name text, icon text?, requests int64, tokens_in int64, tokens_out int64
-- row: credits_charged numeric, failures int64
SELECT m.id, m.slug, m.display_name, d.icon,
       count(*) AS requests,
       COALESCE(sum(l.tokens_in), 0) AS tokens_in,
       COALESCE(sum(l.tokens_out), 0) AS tokens_out,
       COALESCE(sum(l.credits_charged), 0) AS credits_charged,
       count(*) FILTER (WHERE l.outcome <> 'SUCCESS') AS failures
  FROM usage_logs l
  JOIN models m ON m.id = l.model_id
  LEFT JOIN model_details d ON d.model_id = m.id
 WHERE l.created_at >= $1 AND ($3::text IS NULL OR l.organization_id = $3::text)
 GROUP BY m.id, d.icon
 ORDER BY credits_charged DESC
 LIMIT $2;

-- name: UsageDailySeries :many
-- params: since timestamptz, limit int32, organization_id text?
-- row: day timestamptz, requests int64, credits_charged numeric, tokens int64
SELECT date_trunc('day', created_at, 'UTC') AS day,
       count(*) AS requests,
       COALESCE(sum(credits_charged), 0) AS credits_charged,
       COALESCE(sum(tokens_in::bigint + tokens_out::bigint), 0)::bigint AS tokens
  FROM usage_logs
 WHERE created_at >= $1 AND ($3::text IS NULL OR organization_id = $3::text)
 GROUP BY 1
 ORDER BY day DESC
 LIMIT $2;

-- name: UsageSummary :one
-- params: since timestamptz, organization_id text?
-- row: requests int64, tokens_in int64, tokens_out int64, cache_read_tokens int64, cache_write_tokens int64
-- row: images int64, credits_charged numeric, failover_attempts int64, failures int64, streamed int64
-- row: avg_duration_ms numeric
SELECT count(*) AS requests,
       COALESCE(sum(tokens_in), 0) AS tokens_in,
       COALESCE(sum(tokens_out), 0) AS tokens_out,
       COALESCE(sum(cache_read_tokens), 0) AS cache_read_tokens,
       COALESCE(sum(cache_write_tokens), 0) AS cache_write_tokens,
       COALESCE(sum(images), 0) AS images,
       COALESCE(sum(credits_charged), 0) AS credits_charged,
       COALESCE(sum(failover_attempts), 0) AS failover_attempts,
       count(*) FILTER (WHERE outcome <> 'SUCCESS') AS failures,
       count(*) FILTER (WHERE streamed) AS streamed,
       COALESCE(avg(duration_ms), 0) AS avg_duration_ms
  FROM usage_logs
 WHERE created_at >= $1 AND ($2::text IS NULL OR organization_id = $2::text);

-- name: ViolationsByTier :many
-- params: since timestamptz
-- row: tier int16, count int64, users int64
SELECT tier, count(*) AS count, count(DISTINCT user_id) AS users
  FROM rate_limit_violations
 WHERE created_at >= $1
 GROUP BY tier
 ORDER BY tier;
