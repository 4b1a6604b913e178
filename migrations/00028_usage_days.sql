-- The platform figures over a window (up to 30 days) summed every usage
-- row of the window on each view, and the model list summed every row of
-- its models' whole history. Closed UTC days are summed once instead, into
-- one table per thing the pages group by: model and outcome (which also
-- gives the window's totals, the daily chart and a model's all-time
-- tokens), account, user, and the gateway's own errors by model and code.
-- A reader adds the rows after the last day rolled up. The days are rolled
-- up by a reader the first time it runs on a new day, so no job has to
-- exist for the figures to stay exact; the two most recent days stay in
-- the logs, where a call finishing after midnight may still write. The
-- model list's daily token sums (model_token_days, one narrow row a model
-- and day) are rolled up by the same statement under the same marker.

-- migrate:up
CREATE TABLE usage_model_days (
  model_id           varchar(30)    NOT NULL REFERENCES models (id) ON DELETE CASCADE,
  day                date           NOT NULL,
  outcome            usage_outcome  NOT NULL,
  requests           bigint         NOT NULL,
  tokens_in          bigint         NOT NULL,
  tokens_out         bigint         NOT NULL,
  cache_read_tokens  bigint         NOT NULL,
  cache_write_tokens bigint         NOT NULL,
  images             bigint         NOT NULL,
  credits_charged    numeric        NOT NULL,
  failover_attempts  bigint         NOT NULL,
  streamed           bigint         NOT NULL,
  duration_ms_sum    bigint         NOT NULL,
  duration_ms_count  bigint         NOT NULL,
  last_seen          timestamptz(3) NOT NULL,
  PRIMARY KEY (model_id, day, outcome)
);
CREATE INDEX usage_model_days_day_idx ON usage_model_days (day);

-- Calls that kept no account (a deleted one) are not summed: no page shows
-- them by account. Deleting an account drops its days, as it takes the
-- account off its calls.
CREATE TABLE usage_account_days (
  ai_account_id     varchar(30) NOT NULL REFERENCES ai_accounts (id) ON DELETE CASCADE,
  day               date        NOT NULL,
  requests          bigint      NOT NULL,
  tokens_in         bigint      NOT NULL,
  tokens_out        bigint      NOT NULL,
  credits_charged   numeric     NOT NULL,
  failures          bigint      NOT NULL,
  byok_requests     bigint      NOT NULL,
  duration_ms_sum   bigint      NOT NULL,
  duration_ms_count bigint      NOT NULL,
  PRIMARY KEY (day, ai_account_id)
);

CREATE TABLE usage_user_days (
  user_id         varchar(30) NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  day             date        NOT NULL,
  requests        bigint      NOT NULL,
  tokens_in       bigint      NOT NULL,
  tokens_out      bigint      NOT NULL,
  credits_charged numeric     NOT NULL,
  PRIMARY KEY (day, user_id)
);

-- The request log's failures, keyed as the error table groups them.
CREATE TABLE request_error_days (
  day        date           NOT NULL,
  model_slug text           NOT NULL,
  error_code text           NOT NULL,
  error_type text           NOT NULL,
  requests   bigint         NOT NULL,
  last_seen  timestamptz(3) NOT NULL,
  PRIMARY KEY (day, model_slug, error_code, error_type)
);

-- One row: the last UTC day summed into the tables above.
CREATE TABLE usage_rollup (
  rolled_through date NOT NULL
);

-- The history up to the day before yesterday, as the roll-up query sums a
-- day.
INSERT INTO usage_rollup (rolled_through) VALUES ((now() AT TIME ZONE 'UTC')::date - 2);
CREATE TEMP TABLE usage_rollup_days AS
SELECT (u.created_at AT TIME ZONE 'UTC')::date AS day,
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
  FROM usage_logs u
 WHERE u.created_at < (((now() AT TIME ZONE 'UTC')::date - 1)::timestamp AT TIME ZONE 'UTC')
 GROUP BY 1, GROUPING SETS ((u.model_id, u.outcome), (u.ai_account_id), (u.user_id));
INSERT INTO usage_model_days
SELECT model_id, day, outcome, requests, tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, images,
       credits_charged, failover_attempts, streamed, duration_ms_sum, duration_ms_count, last_seen
  FROM usage_rollup_days
 WHERE by_model;
INSERT INTO usage_account_days
SELECT ai_account_id, day, requests, tokens_in, tokens_out, credits_charged, failures, byok_requests,
       duration_ms_sum, duration_ms_count
  FROM usage_rollup_days
 WHERE by_account AND ai_account_id IS NOT NULL;
INSERT INTO usage_user_days
SELECT user_id, day, requests, tokens_in, tokens_out, credits_charged
  FROM usage_rollup_days
 WHERE by_user;
INSERT INTO request_error_days
SELECT (created_at AT TIME ZONE 'UTC')::date, COALESCE(model_slug, '(tanpa model)'), COALESCE(error_code, ''),
       COALESCE(error_type, ''), count(*), max(created_at)
  FROM api_request_logs
 WHERE ok = false AND created_at < (((now() AT TIME ZONE 'UTC')::date - 1)::timestamp AT TIME ZONE 'UTC')
 GROUP BY 1, 2, 3, 4;
-- The model list's days, summed again up to the same day.
TRUNCATE model_token_days;
INSERT INTO model_token_days (model_id, day, tokens)
SELECT model_id, day, sum(tokens_in + tokens_out)
  FROM usage_rollup_days
 WHERE by_model
 GROUP BY 1, 2;
DROP TABLE usage_rollup_days;
DROP TABLE model_token_rollup;

-- migrate:down
CREATE TABLE IF NOT EXISTS model_token_rollup (
  rolled_through date NOT NULL
);
INSERT INTO model_token_rollup (rolled_through)
SELECT COALESCE((SELECT rolled_through FROM usage_rollup), current_date - 2)
 WHERE NOT EXISTS (SELECT 1 FROM model_token_rollup);
DROP TABLE IF EXISTS usage_rollup;
DROP TABLE IF EXISTS request_error_days;
DROP TABLE IF EXISTS usage_user_days;
DROP TABLE IF EXISTS usage_account_days;
DROP TABLE IF EXISTS usage_model_days;
