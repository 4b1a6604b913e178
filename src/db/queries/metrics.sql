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
--
-- The platform figures (every workspace) of a window starting at `since`
-- read the whole UTC days of the window up to the last day rolled up from
-- the daily tables (migration usage_days, RollUpUsageDays), and only the
-- rest from the logs: the part of since's own day after since (w.first_day
-- is the first whole day) and whatever follows the last rolled day. The
-- two stretches of log rows (spans) never overlap the days read, so each
-- call counts once whatever the state of the roll-up.
--
-- The roll-up's marker is one row, read with LIMIT 1: the planner knows
-- nothing of that table until autovacuum analyses it (weeks, at one update
-- a day) and guesses thousands of rows, which would cost each statement in
-- the millions, have it JIT-compiled and read whole logs.

-- name: ApiErrorsByModel :many
-- params: since timestamptz, limit int32
-- row: model_slug text, error_code text, error_type text, count int64, last_seen timestamptz
WITH w AS (SELECT rolled_through AS rolled,
                  (($1::timestamptz - interval '1 microsecond') AT TIME ZONE 'UTC')::date + 1 AS first_day
             FROM usage_rollup LIMIT 1),
     spans AS (SELECT $1::timestamptz AS lo, LEAST(first_day, rolled + 1)::timestamp AT TIME ZONE 'UTC' AS hi FROM w
               UNION ALL
               SELECT GREATEST($1::timestamptz, (rolled + 1)::timestamp AT TIME ZONE 'UTC'), 'infinity' FROM w)
SELECT model_slug, error_code, error_type, sum(requests)::bigint AS count, max(last_seen) AS last_seen
  FROM (SELECT d.model_slug, d.error_code, d.error_type, d.requests, d.last_seen
          FROM request_error_days d, w
         WHERE d.day >= w.first_day AND d.day <= w.rolled
        UNION ALL
        SELECT COALESCE(l.model_slug, '(tanpa model)'), COALESCE(l.error_code, ''), COALESCE(l.error_type, ''),
               count(*), max(l.created_at)
          FROM spans s
          JOIN api_request_logs l ON l.created_at >= s.lo AND l.created_at < s.hi
         WHERE l.ok = false
         GROUP BY 1, 2, 3) t
 GROUP BY 1, 2, 3
 ORDER BY count DESC, 1, 2, 3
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
WITH w AS (SELECT rolled_through AS rolled,
                  (($1::timestamptz - interval '1 microsecond') AT TIME ZONE 'UTC')::date + 1 AS first_day
             FROM usage_rollup LIMIT 1),
     spans AS (SELECT $1::timestamptz AS lo, LEAST(first_day, rolled + 1)::timestamp AT TIME ZONE 'UTC' AS hi FROM w
               UNION ALL
               SELECT GREATEST($1::timestamptz, (rolled + 1)::timestamp AT TIME ZONE 'UTC'), 'infinity' FROM w)
SELECT m.slug AS model_slug, m.display_name, t.outcome, t.count, t.failovers, t.last_seen
  FROM (SELECT model_id, outcome, sum(requests)::bigint AS count, sum(failovers)::bigint AS failovers,
               max(last_seen) AS last_seen
          FROM (SELECT d.model_id, d.outcome, d.requests, d.failover_attempts AS failovers, d.last_seen
                  FROM usage_model_days d, w
                 WHERE d.day >= w.first_day AND d.day <= w.rolled AND d.outcome <> 'SUCCESS'
                UNION ALL
                SELECT u.model_id, u.outcome, count(*), sum(u.failover_attempts), max(u.created_at)
                  FROM spans s
                  JOIN usage_logs u ON u.created_at >= s.lo AND u.created_at < s.hi
                 WHERE u.outcome <> 'SUCCESS'
                 GROUP BY 1, 2) r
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
WITH r AS (SELECT rolled_through FROM usage_rollup LIMIT 1)
SELECT model_id, COALESCE(sum(tokens), 0)::bigint AS tokens
  FROM (SELECT d.model_id, d.tokens
          FROM model_token_days d, r
         WHERE d.model_id = ANY($1::text[]) AND d.day <= r.rolled_through
        UNION ALL
        SELECT u.model_id, u.tokens_in::bigint + u.tokens_out::bigint
          FROM usage_logs u, r
         WHERE u.created_at >= (r.rolled_through + 1)::timestamp AT TIME ZONE 'UTC'
           AND u.model_id = ANY($1::text[])) t
 GROUP BY model_id;

-- name: PlatformUsageByModel :many
-- params: since timestamptz, limit int32
-- row: id text, slug text, display_name text, icon text?, requests int64, tokens_in int64, tokens_out int64
-- row: credits_charged numeric, failures int64
-- UsageByModel over every workspace. A model has at most one detail row.
WITH w AS (SELECT rolled_through AS rolled,
                  (($1::timestamptz - interval '1 microsecond') AT TIME ZONE 'UTC')::date + 1 AS first_day
             FROM usage_rollup LIMIT 1),
     spans AS (SELECT $1::timestamptz AS lo, LEAST(first_day, rolled + 1)::timestamp AT TIME ZONE 'UTC' AS hi FROM w
               UNION ALL
               SELECT GREATEST($1::timestamptz, (rolled + 1)::timestamp AT TIME ZONE 'UTC'), 'infinity' FROM w)
SELECT m.id, m.slug, m.display_name, d.icon, t.requests, t.tokens_in, t.tokens_out, t.credits_charged, t.failures
  FROM (SELECT model_id, sum(requests)::bigint AS requests, sum(tokens_in)::bigint AS tokens_in,
               sum(tokens_out)::bigint AS tokens_out, sum(credits_charged) AS credits_charged,
               sum(failures)::bigint AS failures
          FROM (SELECT d.model_id, d.requests, d.tokens_in, d.tokens_out, d.credits_charged,
                       CASE WHEN d.outcome <> 'SUCCESS' THEN d.requests ELSE 0 END AS failures
                  FROM usage_model_days d, w
                 WHERE d.day >= w.first_day AND d.day <= w.rolled
                UNION ALL
                SELECT l.model_id, count(*), sum(l.tokens_in), sum(l.tokens_out), sum(l.credits_charged),
                       count(*) FILTER (WHERE l.outcome <> 'SUCCESS')
                  FROM spans s
                  JOIN usage_logs l ON l.created_at >= s.lo AND l.created_at < s.hi
                 GROUP BY 1) r
         GROUP BY model_id
         ORDER BY credits_charged DESC, model_id
         LIMIT $2) t
  JOIN models m ON m.id = t.model_id
  LEFT JOIN model_details d ON d.model_id = m.id
 ORDER BY t.credits_charged DESC, t.model_id;

-- name: PlatformUsageDailySeries :many
-- params: limit int32, zone text
-- row: day timestamptz, requests int64, credits_charged numeric, tokens int64
-- UsageDailySeries over every workspace: the last `limit` days of the
-- display zone `zone` (each day as the moment it starts), today the last
-- of them, a day without calls left out. The hours the roll-up has summed
-- come from usage_hours, taken no later than the start of yesterday (UTC),
-- so the log rows from then on are read on bounds the planner can size
-- (now and the limit); only a roll-up that fell behind adds the stretch
-- between from the logs.
WITH w AS (SELECT LEAST((rolled_through + 1)::timestamp AT TIME ZONE 'UTC',
                        (date_trunc('day', now() AT TIME ZONE 'UTC') - interval '1 day') AT TIME ZONE 'UTC') AS rolled,
                  date_trunc('day', now(), $2::text) - ($1 - 1) * interval '1 day' AS since
             FROM usage_rollup LIMIT 1)
SELECT date_trunc('day', t.at, $2::text) AS day, sum(t.requests)::bigint AS requests,
       sum(t.credits_charged) AS credits_charged, sum(t.tokens)::bigint AS tokens
  FROM (SELECT h.hour AS at, h.requests, h.credits_charged, h.tokens
          FROM usage_hours h, w
         WHERE h.hour >= w.since AND h.hour < w.rolled
        UNION ALL
        SELECT l.created_at, 1, l.credits_charged, l.tokens_in::bigint + l.tokens_out::bigint
          FROM usage_logs l
         WHERE l.created_at >= GREATEST(date_trunc('day', now(), $2::text) - ($1 - 1) * interval '1 day',
                                        (date_trunc('day', now() AT TIME ZONE 'UTC') - interval '1 day') AT TIME ZONE 'UTC')
        UNION ALL
        SELECT l.created_at, 1, l.credits_charged, l.tokens_in::bigint + l.tokens_out::bigint
          FROM w
          JOIN usage_logs l ON l.created_at >= GREATEST(w.since, w.rolled)
         WHERE l.created_at < (date_trunc('day', now() AT TIME ZONE 'UTC') - interval '1 day') AT TIME ZONE 'UTC') t
 GROUP BY 1
 ORDER BY 1 DESC;

-- name: PlatformUsageSummary :one
-- params: since timestamptz
-- row: requests int64, tokens_in int64, tokens_out int64, cache_read_tokens int64, cache_write_tokens int64
-- row: images int64, credits_charged numeric, failover_attempts int64, failures int64, streamed int64
-- row: avg_duration_ms numeric
-- UsageSummary over every workspace.
WITH w AS (SELECT rolled_through AS rolled,
                  (($1::timestamptz - interval '1 microsecond') AT TIME ZONE 'UTC')::date + 1 AS first_day
             FROM usage_rollup LIMIT 1),
     spans AS (SELECT $1::timestamptz AS lo, LEAST(first_day, rolled + 1)::timestamp AT TIME ZONE 'UTC' AS hi FROM w
               UNION ALL
               SELECT GREATEST($1::timestamptz, (rolled + 1)::timestamp AT TIME ZONE 'UTC'), 'infinity' FROM w)
SELECT COALESCE(sum(requests), 0)::bigint AS requests,
       COALESCE(sum(tokens_in), 0)::bigint AS tokens_in,
       COALESCE(sum(tokens_out), 0)::bigint AS tokens_out,
       COALESCE(sum(cache_read_tokens), 0)::bigint AS cache_read_tokens,
       COALESCE(sum(cache_write_tokens), 0)::bigint AS cache_write_tokens,
       COALESCE(sum(images), 0)::bigint AS images,
       COALESCE(sum(credits_charged), 0) AS credits_charged,
       COALESCE(sum(failover_attempts), 0)::bigint AS failover_attempts,
       COALESCE(sum(failures), 0)::bigint AS failures,
       COALESCE(sum(streamed), 0)::bigint AS streamed,
       COALESCE(sum(duration_ms_sum) / NULLIF(sum(duration_ms_count), 0), 0) AS avg_duration_ms
  FROM (SELECT d.requests, d.tokens_in, d.tokens_out, d.cache_read_tokens, d.cache_write_tokens, d.images,
               d.credits_charged, d.failover_attempts,
               CASE WHEN d.outcome <> 'SUCCESS' THEN d.requests ELSE 0 END AS failures, d.streamed,
               d.duration_ms_sum, d.duration_ms_count
          FROM usage_model_days d, w
         WHERE d.day >= w.first_day AND d.day <= w.rolled
        UNION ALL
        SELECT count(*), sum(l.tokens_in), sum(l.tokens_out), sum(l.cache_read_tokens), sum(l.cache_write_tokens),
               sum(l.images), sum(l.credits_charged), sum(l.failover_attempts),
               count(*) FILTER (WHERE l.outcome <> 'SUCCESS'), count(*) FILTER (WHERE l.streamed),
               sum(l.duration_ms), count(l.duration_ms)
          FROM spans s
          JOIN usage_logs l ON l.created_at >= s.lo AND l.created_at < s.hi) t;

-- name: RollUpUsageDays :exec
-- Sums the UTC days before yesterday not yet rolled up into the daily
-- tables (the model list's token days and the platform's hours among
-- them), all in one statement. Yesterday stays in the logs: a call
-- finishing after midnight may still write into it (a row created or
-- settled for a day more than a day after that day ended would be missed).
-- Only a run that finds the roll-up behind locks its row: concurrent runs
-- wait for it, then find it up to date and do nothing. A day summed again
-- (its marker set back by hand) replaces its rows.
-- The same run keeps the top users' windows (migration usage_user_windows)
-- for the new last day: for each window of the metrics page (7, 14 and 30
-- days), the 1,000 users who charged the most over its whole days and the
-- most any other user charged there, from the user days up to the old
-- marker and the days summed now (the statement does not see its own
-- writes). Windows of another last day go, and a leader who no longer
-- leads.
WITH old AS (SELECT ctid AS tid, rolled_through AS d FROM usage_rollup
              WHERE rolled_through < (now() AT TIME ZONE 'UTC')::date - 2
              LIMIT 1
                FOR UPDATE),
     up AS (UPDATE usage_rollup r SET rolled_through = (now() AT TIME ZONE 'UTC')::date - 2
              FROM old
             WHERE r.ctid = old.tid
            RETURNING (old.d + 1)::timestamp AT TIME ZONE 'UTC' AS lo,
                      ((now() AT TIME ZONE 'UTC')::date - 1)::timestamp AT TIME ZONE 'UTC' AS hi),
     g AS (SELECT (u.created_at AT TIME ZONE 'UTC')::date AS day,
                  GROUPING(u.model_id, u.outcome) = 0 AS by_model,
                  GROUPING(u.ai_account_id) = 0 AS by_account,
                  GROUPING(u.user_id) = 0 AS by_user,
                  u.model_id, u.outcome, u.ai_account_id, u.user_id,
                  count(*) AS requests,
                  sum(u.tokens_in)::bigint AS tokens_in,
                  sum(u.tokens_out)::bigint AS tokens_out,
                  sum(u.cache_read_tokens)::bigint AS cache_read_tokens,
                  sum(u.cache_write_tokens)::bigint AS cache_write_tokens,
                  sum(u.images)::bigint AS images,
                  sum(u.credits_charged) AS credits_charged,
                  sum(u.failover_attempts)::bigint AS failover_attempts,
                  count(*) FILTER (WHERE u.streamed) AS streamed,
                  count(*) FILTER (WHERE u.outcome <> 'SUCCESS') AS failures,
                  count(*) FILTER (WHERE u.user_provider_key_id IS NOT NULL) AS byok_requests,
                  COALESCE(sum(u.duration_ms), 0)::bigint AS duration_ms_sum,
                  count(u.duration_ms) AS duration_ms_count,
                  max(u.created_at) AS last_seen
             FROM up
             JOIN usage_logs u ON u.created_at >= up.lo AND u.created_at < up.hi
            GROUP BY 1, GROUPING SETS ((u.model_id, u.outcome), (u.ai_account_id), (u.user_id))),
     models AS (INSERT INTO usage_model_days
                SELECT model_id, day, outcome, requests, tokens_in, tokens_out, cache_read_tokens,
                       cache_write_tokens, images, credits_charged, failover_attempts, streamed, duration_ms_sum,
                       duration_ms_count, last_seen
                  FROM g
                 WHERE by_model
                ON CONFLICT (model_id, day, outcome) DO UPDATE
                  SET requests = EXCLUDED.requests, tokens_in = EXCLUDED.tokens_in,
                      tokens_out = EXCLUDED.tokens_out, cache_read_tokens = EXCLUDED.cache_read_tokens,
                      cache_write_tokens = EXCLUDED.cache_write_tokens, images = EXCLUDED.images,
                      credits_charged = EXCLUDED.credits_charged, failover_attempts = EXCLUDED.failover_attempts,
                      streamed = EXCLUDED.streamed, duration_ms_sum = EXCLUDED.duration_ms_sum,
                      duration_ms_count = EXCLUDED.duration_ms_count, last_seen = EXCLUDED.last_seen),
     accounts AS (INSERT INTO usage_account_days
                  SELECT ai_account_id, day, requests, tokens_in, tokens_out, credits_charged, failures,
                         byok_requests, duration_ms_sum, duration_ms_count
                    FROM g
                   WHERE by_account AND ai_account_id IS NOT NULL
                  ON CONFLICT (day, ai_account_id) DO UPDATE
                    SET requests = EXCLUDED.requests, tokens_in = EXCLUDED.tokens_in,
                        tokens_out = EXCLUDED.tokens_out, credits_charged = EXCLUDED.credits_charged,
                        failures = EXCLUDED.failures, byok_requests = EXCLUDED.byok_requests,
                        duration_ms_sum = EXCLUDED.duration_ms_sum, duration_ms_count = EXCLUDED.duration_ms_count),
     tokens AS (INSERT INTO model_token_days (model_id, day, tokens)
                SELECT model_id, day, sum(tokens_in + tokens_out)
                  FROM g
                 WHERE by_model
                 GROUP BY 1, 2
                ON CONFLICT (model_id, day) DO UPDATE SET tokens = EXCLUDED.tokens),
     hours AS (INSERT INTO usage_hours (hour, requests, tokens, credits_charged)
               SELECT date_trunc('hour', u.created_at AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', count(*),
                      sum(u.tokens_in::bigint + u.tokens_out::bigint), sum(u.credits_charged)
                 FROM up
                 JOIN usage_logs u ON u.created_at >= up.lo AND u.created_at < up.hi
                GROUP BY 1
               ON CONFLICT (hour) DO UPDATE
                 SET requests = EXCLUDED.requests, tokens = EXCLUDED.tokens,
                     credits_charged = EXCLUDED.credits_charged),
     users AS (INSERT INTO usage_user_days
               SELECT user_id, day, requests, tokens_in, tokens_out, credits_charged
                 FROM g
                WHERE by_user
               ON CONFLICT (day, user_id) DO UPDATE
                 SET requests = EXCLUDED.requests, tokens_in = EXCLUDED.tokens_in, tokens_out = EXCLUDED.tokens_out,
                     credits_charged = EXCLUDED.credits_charged),
     wins AS (SELECT (now() AT TIME ZONE 'UTC')::date + 1 - n AS first_day,
                     (now() AT TIME ZONE 'UTC')::date - 2 AS last_day
                FROM up, unnest(ARRAY[7, 14, 30]) n),
     user_days AS (SELECT d.day, d.user_id, d.requests, d.tokens_in, d.tokens_out, d.credits_charged
                     FROM old
                     JOIN usage_user_days d ON d.day <= old.d AND d.day >= (SELECT min(first_day) FROM wins)
                   UNION ALL
                   SELECT day, user_id, requests, tokens_in, tokens_out, credits_charged
                     FROM g
                    WHERE by_user AND day >= (SELECT min(first_day) FROM wins)),
     ranked AS (SELECT w.first_day, w.last_day, d.user_id, sum(d.requests)::bigint AS requests,
                       sum(d.tokens_in)::bigint AS tokens_in, sum(d.tokens_out)::bigint AS tokens_out,
                       sum(d.credits_charged) AS credits_charged,
                       row_number() OVER (PARTITION BY w.first_day ORDER BY sum(d.credits_charged) DESC, d.user_id)
                         AS place
                  FROM wins w
                  JOIN user_days d ON d.day >= w.first_day
                 GROUP BY w.first_day, w.last_day, d.user_id),
     windows AS (INSERT INTO usage_user_windows (first_day, last_day, rest_credits)
                 SELECT w.first_day, w.last_day,
                        GREATEST(COALESCE((SELECT max(r.credits_charged) FROM ranked r
                                            WHERE r.first_day = w.first_day AND r.place > 1000), 0), 0)
                   FROM wins w
                 ON CONFLICT (first_day, last_day) DO UPDATE SET rest_credits = EXCLUDED.rest_credits),
     leaders AS (INSERT INTO usage_user_window_leaders
                 SELECT first_day, last_day, user_id, requests, tokens_in, tokens_out, credits_charged
                   FROM ranked
                  WHERE place <= 1000
                 ON CONFLICT (first_day, last_day, user_id) DO UPDATE
                   SET requests = EXCLUDED.requests, tokens_in = EXCLUDED.tokens_in,
                       tokens_out = EXCLUDED.tokens_out, credits_charged = EXCLUDED.credits_charged),
     -- Other windows go with their leaders (ON DELETE CASCADE).
     old_windows AS (DELETE FROM usage_user_windows v
                      WHERE EXISTS (SELECT 1 FROM up)
                        AND NOT EXISTS (SELECT 1 FROM wins w WHERE w.first_day = v.first_day AND w.last_day = v.last_day)),
     old_leaders AS (DELETE FROM usage_user_window_leaders l
                      USING wins w
                      WHERE l.first_day = w.first_day AND l.last_day = w.last_day
                        AND NOT EXISTS (SELECT 1 FROM ranked r
                                         WHERE r.first_day = l.first_day AND r.user_id = l.user_id AND r.place <= 1000))
INSERT INTO request_error_days
SELECT (l.created_at AT TIME ZONE 'UTC')::date, COALESCE(l.model_slug, '(tanpa model)'), COALESCE(l.error_code, ''),
       COALESCE(l.error_type, ''), count(*), max(l.created_at)
  FROM up
  JOIN api_request_logs l ON l.created_at >= up.lo AND l.created_at < up.hi
 WHERE l.ok = false
 GROUP BY 1, 2, 3, 4
ON CONFLICT (day, model_slug, error_code, error_type) DO UPDATE
  SET requests = EXCLUDED.requests, last_seen = EXCLUDED.last_seen;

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
-- params: since timestamptz, limit int32, zone text
-- row: day timestamptz, currency text, count int64, net numeric
-- One row per day of the display zone `zone` and currency: `limit` counts
-- days, not rows.
SELECT date_trunc('day', activated_at, $3::text) AS day, currency, count(*) AS count,
       COALESCE(sum(amount), 0) AS net
  FROM transactions
 WHERE status = 'SUCCESS'
   AND activated_at >= GREATEST($1::timestamptz, date_trunc('day', now(), $3::text) - ($2 - 1) * interval '1 day')
 GROUP BY 1, currency
 ORDER BY day DESC, currency;

-- name: TopUsersByUsage :many
-- params: since timestamptz, limit int32
-- row: id text, email text, name text?, role Role, requests int64, tokens_in int64, tokens_out int64, credits_charged numeric
-- Every user's calls outside the window's whole days (outside) are added
-- to his sums over those days. Where the roll-up keeps the window
-- (migration usage_user_windows), those sums are read for its 1,000
-- leaders only: any other user charged at most rest_credits over the whole
-- days, so he can reach the limit-th leader's total (at_least) only with
-- calls outside them, and just those users (rising, when 100 at most) have
-- their days added up. When that cannot settle the list (no window kept,
-- rest as high as at_least, fewer leaders than the list, more risers) the
-- whole days of every user are added up instead; either way the same rows.
WITH w AS (SELECT rolled_through AS rolled,
                  (($1::timestamptz - interval '1 microsecond') AT TIME ZONE 'UTC')::date + 1 AS first_day
             FROM usage_rollup LIMIT 1),
     spans AS (SELECT $1::timestamptz AS lo, LEAST(first_day, rolled + 1)::timestamp AT TIME ZONE 'UTC' AS hi FROM w
               UNION ALL
               SELECT GREATEST($1::timestamptz, (rolled + 1)::timestamp AT TIME ZONE 'UTC'), 'infinity' FROM w),
     outside AS (SELECT l.user_id, count(*) AS requests, sum(l.tokens_in) AS tokens_in, sum(l.tokens_out) AS tokens_out,
                        sum(l.credits_charged) AS credits_charged
                   FROM spans s
                   JOIN usage_logs l ON l.created_at >= s.lo AND l.created_at < s.hi
                  GROUP BY 1),
     win AS (SELECT v.first_day, v.last_day, v.rest_credits
               FROM w
               JOIN usage_user_windows v ON v.first_day = w.first_day AND v.last_day = w.rolled),
     leaders AS (SELECT d.user_id, d.requests + COALESCE(o.requests, 0) AS requests,
                        d.tokens_in + COALESCE(o.tokens_in, 0) AS tokens_in,
                        d.tokens_out + COALESCE(o.tokens_out, 0) AS tokens_out,
                        d.credits_charged + COALESCE(o.credits_charged, 0) AS credits_charged
                   FROM win
                   JOIN usage_user_window_leaders d ON d.first_day = win.first_day AND d.last_day = win.last_day
                   LEFT JOIN outside o ON o.user_id = d.user_id),
     cut AS (SELECT win.rest_credits, c.credits_charged AS at_least
               FROM win,
                    (SELECT credits_charged FROM leaders
                      ORDER BY credits_charged DESC
                      LIMIT 1 OFFSET GREATEST($2 - 1, 0)) c
              WHERE win.rest_credits < c.credits_charged),
     rising AS (SELECT o.*
                  FROM cut
                  JOIN outside o ON o.credits_charged + cut.rest_credits >= cut.at_least
                 WHERE NOT EXISTS (SELECT 1 FROM leaders d WHERE d.user_id = o.user_id)
                 ORDER BY o.credits_charged DESC, o.user_id
                 LIMIT 101),
     settled AS (SELECT EXISTS (SELECT 1 FROM cut) AND (SELECT count(*) FROM rising) <= 100 AS yes),
     -- A riser's whole days one by one, on the days' key.
     risen AS (SELECT r.user_id, r.requests + COALESCE(x.requests, 0) AS requests,
                      r.tokens_in + COALESCE(x.tokens_in, 0) AS tokens_in,
                      r.tokens_out + COALESCE(x.tokens_out, 0) AS tokens_out,
                      r.credits_charged + COALESCE(x.credits_charged, 0) AS credits_charged
                 FROM rising r
                CROSS JOIN win
                CROSS JOIN LATERAL (
                      SELECT sum(d.requests) AS requests, sum(d.tokens_in) AS tokens_in,
                             sum(d.tokens_out) AS tokens_out, sum(d.credits_charged) AS credits_charged
                        FROM usage_user_days d
                       WHERE d.user_id = r.user_id
                         AND d.day = ANY (ARRAY(SELECT win.first_day + generate_series(0, win.last_day - win.first_day))))
                      x),
     every AS (SELECT user_id, sum(requests)::bigint AS requests, sum(tokens_in)::bigint AS tokens_in,
                      sum(tokens_out)::bigint AS tokens_out, sum(credits_charged) AS credits_charged
                 FROM (SELECT d.user_id, d.requests, d.tokens_in, d.tokens_out, d.credits_charged
                         FROM usage_user_days d, w
                        WHERE d.day >= w.first_day AND d.day <= w.rolled
                       UNION ALL
                       SELECT user_id, requests, tokens_in, tokens_out, credits_charged FROM outside) r
                GROUP BY user_id)
SELECT u.id, u.email, u.name, u.role, t.requests::bigint AS requests, t.tokens_in::bigint AS tokens_in,
       t.tokens_out::bigint AS tokens_out, t.credits_charged
  FROM (SELECT c.*
          FROM (SELECT * FROM leaders WHERE (SELECT yes FROM settled)
                UNION ALL
                SELECT * FROM risen WHERE (SELECT yes FROM settled)
                UNION ALL
                SELECT * FROM every WHERE NOT (SELECT yes FROM settled)) c
         ORDER BY c.credits_charged DESC, c.user_id
         LIMIT $2) t
  JOIN users u ON u.id = t.user_id
 ORDER BY t.credits_charged DESC, t.user_id;

-- name: UsageByAccount :many
-- params: since timestamptz, limit int32
-- row: id text, name text, wire_format text, status AiAccountStatus, icon text?, requests int64, tokens_in int64
-- row: tokens_out int64, credits_charged numeric, failures int64, byok_requests int64, avg_duration_ms numeric
-- A deleted account's calls keep no account id, and its days are gone
-- with it, so every id kept is joined.
WITH w AS (SELECT rolled_through AS rolled,
                  (($1::timestamptz - interval '1 microsecond') AT TIME ZONE 'UTC')::date + 1 AS first_day
             FROM usage_rollup LIMIT 1),
     spans AS (SELECT $1::timestamptz AS lo, LEAST(first_day, rolled + 1)::timestamp AT TIME ZONE 'UTC' AS hi FROM w
               UNION ALL
               SELECT GREATEST($1::timestamptz, (rolled + 1)::timestamp AT TIME ZONE 'UTC'), 'infinity' FROM w)
SELECT a.id, a.name, a.wire_format, a.status, a.icon, t.requests, t.tokens_in, t.tokens_out, t.credits_charged,
       t.failures, t.byok_requests, t.avg_duration_ms
  FROM (SELECT ai_account_id, sum(requests)::bigint AS requests, sum(tokens_in)::bigint AS tokens_in,
               sum(tokens_out)::bigint AS tokens_out, sum(credits_charged) AS credits_charged,
               sum(failures)::bigint AS failures, sum(byok_requests)::bigint AS byok_requests,
               COALESCE(sum(duration_ms_sum) / NULLIF(sum(duration_ms_count), 0), 0) AS avg_duration_ms
          FROM (SELECT d.ai_account_id, d.requests, d.tokens_in, d.tokens_out, d.credits_charged, d.failures,
                       d.byok_requests, d.duration_ms_sum, d.duration_ms_count
                  FROM usage_account_days d, w
                 WHERE d.day >= w.first_day AND d.day <= w.rolled
                UNION ALL
                SELECT l.ai_account_id, count(*), sum(l.tokens_in), sum(l.tokens_out), sum(l.credits_charged),
                       count(*) FILTER (WHERE l.outcome <> 'SUCCESS'),
                       count(*) FILTER (WHERE l.user_provider_key_id IS NOT NULL), sum(l.duration_ms),
                       count(l.duration_ms)
                  FROM spans s
                  JOIN usage_logs l ON l.created_at >= s.lo AND l.created_at < s.hi
                 WHERE l.ai_account_id IS NOT NULL
                 GROUP BY 1) r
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
-- params: since timestamptz, limit int32, organization_id text?, zone text
-- row: day timestamptz, requests int64, credits_charged numeric, tokens int64
-- The days of the display zone `zone` (each as the moment it starts).
-- Each day is added up over its own stretch of the time index: grouping
-- the window's rows by a computed day would sort them all.
SELECT d.day, s.requests, s.credits_charged, s.tokens
  FROM generate_series(0, $2 - 1) AS back
 CROSS JOIN LATERAL (SELECT date_trunc('day', now(), $4::text) - back * interval '24 hours' AS day) d
 CROSS JOIN LATERAL (
       SELECT count(*) AS requests,
              COALESCE(sum(credits_charged), 0) AS credits_charged,
              COALESCE(sum(tokens_in::bigint + tokens_out::bigint), 0)::bigint AS tokens
         FROM usage_logs
        WHERE created_at >= GREATEST($1::timestamptz, d.day) AND created_at < d.day + interval '24 hours'
          AND ($3::text IS NULL OR organization_id = $3::text)) s
 WHERE s.requests > 0
 ORDER BY d.day DESC;

-- name: UsageDaysDue :one
-- result: bool
-- Whether a UTC day has closed that RollUpUsageDays has not summed yet:
-- the roll-up itself is a large statement to plan on every view.
SELECT EXISTS (SELECT 1 FROM usage_rollup WHERE rolled_through < (now() AT TIME ZONE 'UTC')::date - 2);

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
