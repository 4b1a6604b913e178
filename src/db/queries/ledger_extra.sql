-- What the credit ledger needs beyond the usage and balance queries.

-- name: GetUsageRefs :one
-- params: organization_id text?, api_key_id text?, ai_account_id text?, user_provider_key_id text?
-- row: organization_id text?, api_key_id text?, ai_account_id text?, user_provider_key_id text?
-- Each given id that still names a row, NULL for one deleted meanwhile: a
-- commit writes a vanished reference as NULL, as ON DELETE SET NULL would
-- have left it, rather than lose the charge.
SELECT (SELECT id FROM organizations WHERE id = $1) AS organization_id,
       (SELECT id FROM api_keys WHERE id = $2) AS api_key_id,
       (SELECT id FROM ai_accounts WHERE id = $3) AS ai_account_id,
       (SELECT id FROM user_provider_keys WHERE id = $4) AS user_provider_key_id;

-- name: SettleSweptUsageLog :one
-- params: request_id text, user_id text, organization_id text?, api_key_id text?, model_id text
-- params: ai_account_id text?, user_provider_key_id text?, streamed bool, outcome UsageOutcome
-- params: usage_source UsageSource, commit_trigger CommitTrigger, billing_mode BillingMode
-- params: tokens_in int32, tokens_out int32, cache_read_tokens int32, cache_write_tokens int32, images int32
-- params: credits_charged numeric, failover_attempts int32, ttfb_ms int32?, duration_ms int32?, error_message text?
-- result: UsageLog
-- The real settlement of a call the hold sweeper gave up on while it was
-- still running replaces the sweeper's placeholder row (charged nothing,
-- its usage MINIMUM); any other row of the request, a sweeper's charge of
-- what a cut stream delivered among them, stays as it is and no row comes
-- back.
UPDATE usage_logs
   SET user_id = $2, organization_id = $3, api_key_id = $4, model_id = $5, ai_account_id = $6,
       user_provider_key_id = $7, streamed = $8, outcome = $9, usage_source = $10, commit_trigger = $11,
       billing_mode = $12, tokens_in = $13, tokens_out = $14, cache_read_tokens = $15, cache_write_tokens = $16,
       images = $17, credits_charged = $18, failover_attempts = $19, ttfb_ms = $20, duration_ms = $21,
       error_message = $22
 WHERE request_id = $1 AND commit_trigger = 'SWEEPER' AND usage_source = 'MINIMUM'
RETURNING {UsageLog};

-- name: InsertUsageLogAndDebit :one
-- params: id text, request_id text, user_id text, organization_id text?, api_key_id text?, model_id text
-- params: ai_account_id text?, user_provider_key_id text?, streamed bool, outcome UsageOutcome
-- params: usage_source UsageSource, commit_trigger CommitTrigger, billing_mode BillingMode
-- params: tokens_in int32, tokens_out int32, cache_read_tokens int32, cache_write_tokens int32, images int32
-- params: credits_charged numeric, failover_attempts int32, ttfb_ms int32?, duration_ms int32?, error_message text?
-- params: debit_organization_id text?
-- row: ...UsageLog, debited int64, consumed numeric?
-- InsertUsageLog and DeductCredit of the balance row of debit_organization_id
-- by credits_charged (in full, below zero if need be), in one statement and
-- so in one round trip: the debit
-- happens only when the row was written. No row when the request id is
-- already logged. debited counts the balance rows charged (0 or 1), so the
-- caller can tell a missing balance row apart and roll back; consumed is
-- the balance row's total_consumed after the debit.
WITH ins AS (
  INSERT INTO usage_logs ({UsageLog:written})
  VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23)
  ON CONFLICT (request_id) DO NOTHING
  RETURNING {UsageLog}
), deb AS (
  UPDATE user_credit_balances
     SET balance = balance - $19::numeric(24, 6),
         total_consumed = total_consumed + $19::numeric(24, 6),
         updated_at = now()
   WHERE organization_id = $24 AND EXISTS (SELECT 1 FROM ins)
  RETURNING id, total_consumed
)
SELECT {ins.UsageLog}, (SELECT count(*) FROM deb) AS debited, (SELECT total_consumed FROM deb) AS consumed FROM ins;

-- name: InsertUsageLogsAndDebit :many
-- params: usage_rows jsonb, debit_organization_id text
-- row: request_id text, credits_charged numeric, created_at timestamptz, consumed numeric?
-- The charged calls of one organisation settled together: a usage row for
-- each entry of usage_rows (a JSON array of objects named as the columns a
-- writer gives; credits_charged as decimal text) that is not logged yet,
-- and one debit of the organisation's balance row by what the written rows
-- charge (in full, below zero if need be). The entries are read as rows of
-- the table itself, so every column takes the table's own type. A missing
-- balance row fails the statement (division by zero) so that nothing is
-- written; the caller then settles each call on its own. Each written row
-- comes back with the columns the database sets or rounds (the rest are
-- stored as sent); consumed is the balance row's total_consumed after the
-- debit.
WITH ins AS (
  INSERT INTO usage_logs ({UsageLog:written})
  SELECT {UsageLog:written} FROM jsonb_populate_recordset(NULL::usage_logs, $1::jsonb)
  ON CONFLICT (request_id) DO NOTHING
  RETURNING request_id, credits_charged, created_at
), deb AS (
  UPDATE user_credit_balances
     SET balance = balance - (SELECT sum(credits_charged) FROM ins),
         total_consumed = total_consumed + (SELECT sum(credits_charged) FROM ins),
         updated_at = now()
   WHERE organization_id = $2 AND EXISTS (SELECT 1 FROM ins)
  RETURNING id, total_consumed
)
SELECT ins.request_id, ins.credits_charged, ins.created_at, (SELECT total_consumed FROM deb) AS consumed
  FROM ins
 WHERE 1 / (SELECT count(*) FROM deb) = 1;
