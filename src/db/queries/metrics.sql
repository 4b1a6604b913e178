-- Read-only aggregates for the admin overview and metrics pages, the user
-- dashboard and the catalog's model pages. Failures are rows whose outcome
-- is anything but SUCCESS; days are UTC days. A transaction's amount is
-- the price charged, already net of any package discount, so sales sum it
-- as it stands.
--
-- The tables by model, account and user add the window's usage up by id
-- first and join the few ids they keep: the usage rows never meet the
-- joined tables. Equal totals come in id order. The daily series cover the last `limit` UTC days, today
-- the last of them, and read no older rows whatever the window.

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
SELECT m.slug AS model_slug, m.display_name, t.outcome, t.count, t.failovers, t.last_seen
  FROM (SELECT model_id, outcome,
               count(*) AS count,
               COALESCE(sum(failover_attempts), 0) AS failovers,
               max(created_at) AS last_seen
          FROM usage_logs
         WHERE created_at >= $1 AND outcome <> 'SUCCESS'
         GROUP BY model_id, outcome
         ORDER BY count DESC, model_id, outcome
         LIMIT $2) t
  JOIN models m ON m.id = t.model_id
 ORDER BY t.count DESC, t.model_id, t.outcome;

-- name: ModelTokenTotalsByIDs :many
-- params: model_ids text[]
-- row: model_id text, tokens int64
-- The rolled-up days, then the usage rows after them (read from the time
-- index alone): bounded by the number of days, not of calls.
WITH r AS (SELECT rolled_through FROM model_token_rollup)
SELECT model_id, COALESCE(sum(tokens), 0)::bigint AS tokens
  FROM (SELECT d.model_id, d.tokens
          FROM model_token_days d, r
         WHERE d.model_id = ANY($1::text[]) AND d.day <= r.rolled_through
        UNION ALL
        SELECT u.model_id, u.tokens_in::bigint + u.tokens_out::bigint
          FROM usage_logs u, r
         WHERE u.created_at >= (r.rolled_through + 1)::timestamptz AND u.model_id = ANY($1::text[])) t
 GROUP BY model_id;

-- name: RollUpModelTokenDays :exec
-- Sums the days before yesterday not yet rolled up. Yesterday stays in the
-- usage rows: a call finishing after midnight may still write into it.
-- The row lock makes concurrent runs wait and then find nothing to do.
WITH old AS (SELECT rolled_through AS d FROM model_token_rollup FOR UPDATE),
     up AS (UPDATE model_token_rollup SET rolled_through = current_date - 2
              FROM old
             WHERE old.d < current_date - 2
            RETURNING old.d AS from_day)
INSERT INTO model_token_days (model_id, day, tokens)
SELECT u.model_id, u.created_at::date, sum(u.tokens_in::bigint + u.tokens_out::bigint)
  FROM usage_logs u, up
 WHERE u.created_at >= (up.from_day + 1)::timestamptz AND u.created_at < (current_date - 1)::timestamptz
 GROUP BY 1, 2
ON CONFLICT (model_id, day) DO UPDATE SET tokens = EXCLUDED.tokens;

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
-- One row per day and currency: `limit` counts days, not rows.
SELECT date_trunc('day', activated_at, 'UTC') AS day, currency, count(*) AS count,
       COALESCE(sum(amount), 0) AS net
  FROM transactions
 WHERE status = 'SUCCESS'
   AND activated_at >= GREATEST($1::timestamptz, date_trunc('day', now(), 'UTC') - ($2 - 1) * interval '24 hours')
 GROUP BY 1, currency
 ORDER BY day DESC, currency;

-- name: TopUsersByUsage :many
-- params: since timestamptz, limit int32
-- row: id text, email text, name text?, role Role, requests int64, tokens_in int64, tokens_out int64, credits_charged numeric
SELECT u.id, u.email, u.name, u.role, t.requests, t.tokens_in, t.tokens_out, t.credits_charged
  FROM (SELECT user_id,
               count(*) AS requests,
               COALESCE(sum(tokens_in), 0) AS tokens_in,
               COALESCE(sum(tokens_out), 0) AS tokens_out,
               COALESCE(sum(credits_charged), 0) AS credits_charged
          FROM usage_logs
         WHERE created_at >= $1
         GROUP BY user_id
         ORDER BY credits_charged DESC, user_id
         LIMIT $2) t
  JOIN users u ON u.id = t.user_id
 ORDER BY t.credits_charged DESC, t.user_id;

-- name: UsageByAccount :many
-- params: since timestamptz, limit int32
-- row: id text, name text, wire_format text, status AiAccountStatus, icon text?, requests int64, tokens_in int64
-- row: tokens_out int64, credits_charged numeric, failures int64, byok_requests int64, avg_duration_ms numeric
-- A deleted account's calls keep no account id, so every id kept is joined.
SELECT a.id, a.name, a.wire_format, a.status, a.icon, t.requests, t.tokens_in, t.tokens_out, t.credits_charged,
       t.failures, t.byok_requests, t.avg_duration_ms
  FROM (SELECT ai_account_id,
               count(*) AS requests,
               COALESCE(sum(tokens_in), 0) AS tokens_in,
               COALESCE(sum(tokens_out), 0) AS tokens_out,
               COALESCE(sum(credits_charged), 0) AS credits_charged,
               count(*) FILTER (WHERE outcome <> 'SUCCESS') AS failures,
               count(*) FILTER (WHERE user_provider_key_id IS NOT NULL) AS byok_requests,
               COALESCE(avg(duration_ms), 0) AS avg_duration_ms
          FROM usage_logs
         WHERE created_at >= $1 AND ai_account_id IS NOT NULL
         GROUP BY ai_account_id
         ORDER BY credits_charged DESC, ai_account_id
         LIMIT $2) t
  JOIN ai_accounts a ON a.id = t.ai_account_id
 ORDER BY t.credits_charged DESC, t.ai_account_id;

-- name: UsageByModel :many
-- params: since timestamptz, limit int32, organization_id text?
-- row: id text, slug text, display_name text, icon text?, requests int64, tokens_in int64, tokens_out int64
-- row: credits_charged numeric, failures int64
-- A model has at most one detail row.
SELECT m.id, m.slug, m.display_name, d.icon, t.requests, t.tokens_in, t.tokens_out, t.credits_charged, t.failures
  FROM (SELECT model_id,
               count(*) AS requests,
               COALESCE(sum(tokens_in), 0) AS tokens_in,
               COALESCE(sum(tokens_out), 0) AS tokens_out,
               COALESCE(sum(credits_charged), 0) AS credits_charged,
               count(*) FILTER (WHERE outcome <> 'SUCCESS') AS failures
          FROM usage_logs
         WHERE created_at >= $1 AND ($3::text IS NULL OR organization_id = $3::text)
         GROUP BY model_id
         ORDER BY credits_charged DESC, model_id
         LIMIT $2) t
  JOIN models m ON m.id = t.model_id
  LEFT JOIN model_details d ON d.model_id = m.id
 ORDER BY t.credits_charged DESC, t.model_id;

-- name: UsageDailySeries :many
-- params: since timestamptz, limit int32, organization_id text?
-- row: day timestamptz, requests int64, credits_charged numeric, tokens int64
-- Each day is added up over its own stretch of the time index: grouping
-- the window's rows by a computed day would sort them all.
SELECT d.day, s.requests, s.credits_charged, s.tokens
  FROM generate_series(0, $2 - 1) AS back
 CROSS JOIN LATERAL (SELECT date_trunc('day', now(), 'UTC') - back * interval '24 hours' AS day) d
 CROSS JOIN LATERAL (
       SELECT count(*) AS requests,
              COALESCE(sum(credits_charged), 0) AS credits_charged,
              COALESCE(sum(tokens_in::bigint + tokens_out::bigint), 0)::bigint AS tokens
         FROM usage_logs
        WHERE created_at >= GREATEST($1::timestamptz, d.day) AND created_at < d.day + interval '24 hours'
          AND ($3::text IS NULL OR organization_id = $3::text)) s
 WHERE s.requests > 0
 ORDER BY d.day DESC;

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
