-- What the catalog service needs beyond the catalog queries: the rotation
-- of an account key that tells a missing account apart, and every route
-- that may carry a call, for the in-process catalog snapshot.

-- name: RotateAiAccountKey :one
-- params: id text, api_key text
-- result: text
UPDATE ai_accounts SET api_key = $2, updated_at = now() WHERE id = $1 RETURNING id;

-- name: ListSnapshotRoutes :many
-- row: mapping_id text, remote_model_id text, mapping_headers jsonb, mapping_rate_in numeric?
-- row: mapping_rate_out numeric?, mapping_rate_per_image numeric?, account_id text, account_name text
-- row: wire_format text, base_url text?, api_key text, account_headers jsonb, strip_body_keys jsonb
-- row: strip_headers jsonb, circuit_state CircuitState, cooldown_until timestamptz?, failure_count int32
-- row: model_slug text, model_id text, model_rate_in numeric, model_rate_out numeric, model_rate_per_image numeric
-- row: model_reasoning bool
SELECT am.id AS mapping_id, am.remote_model_id, am.custom_headers AS mapping_headers,
       am.rate_in AS mapping_rate_in, am.rate_out AS mapping_rate_out, am.rate_per_image AS mapping_rate_per_image,
       a.id AS account_id, a.name AS account_name, a.wire_format, a.base_url, a.api_key,
       a.custom_headers AS account_headers, a.strip_body_keys, a.strip_headers,
       a.circuit_state, a.cooldown_until, a.failure_count,
       mo.slug AS model_slug, mo.id AS model_id, mo.rate_in AS model_rate_in, mo.rate_out AS model_rate_out,
       mo.rate_per_image AS model_rate_per_image,
       COALESCE('REASONING' = ANY(md.capabilities), false) AS model_reasoning
  FROM ai_account_models am
  JOIN ai_accounts a ON a.id = am.ai_account_id
  JOIN models mo ON mo.id = am.model_id
  LEFT JOIN model_details md ON md.model_id = mo.id
 WHERE mo.active AND am.active AND a.status = 'ACTIVE'
 ORDER BY mo.slug, a.name, a.id;
