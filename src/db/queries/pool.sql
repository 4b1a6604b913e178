-- The account pool's view of the catalog, and its copy of each account's
-- circuit state. Candidates ignore the circuit columns: the pool decides
-- whether an account may be tried.

-- name: ListPoolCandidates :many
-- params: slug text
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
 WHERE mo.slug = $1 AND mo.active AND am.active AND a.status = 'ACTIVE'
 ORDER BY a.name;

-- name: ListServableModels :many
-- row: slug text, display_name text, vendor text, created_at timestamptz, icon text?
-- row: capabilities ModelCapability[]
-- The models that can be served now (active, with an active route to an
-- ACTIVE account), with the icon and capabilities of their details, in one
-- read: the model lists and the quick start page list them all. The
-- capabilities say which methods a model serves (an image model no text
-- generation).
SELECT mo.slug, mo.display_name, mo.vendor, mo.created_at, md.icon,
       COALESCE(md.capabilities, '{}'::model_capability[]) AS capabilities
  FROM models mo
  LEFT JOIN model_details md ON md.model_id = mo.id
 WHERE mo.active
   AND EXISTS (SELECT 1
                 FROM ai_account_models am
                 JOIN ai_accounts a ON a.id = am.ai_account_id
                WHERE am.model_id = mo.id AND am.active AND a.status = 'ACTIVE')
 ORDER BY mo.slug;

-- name: MirrorAccountCircuit :exec
-- params: id text, circuit_state CircuitState, cooldown_until timestamptz?, failure_count int32, last_error text?
UPDATE ai_accounts
   SET circuit_state = $2, cooldown_until = $3, failure_count = $4, last_error = $5,
       last_error_at = now(), updated_at = now()
 WHERE id = $1;

-- A success closes the circuit. Rows already closed and clean are left
-- untouched: every successful call reports one, and rewriting the same row
-- each time would queue all calls of an account behind its row lock.
-- name: MirrorAccountCircuitClosed :exec
-- params: id text
UPDATE ai_accounts
   SET circuit_state = 'CLOSED', cooldown_until = NULL, failure_count = 0, last_error = NULL,
       last_error_at = now(), updated_at = now()
 WHERE id = $1
   AND (circuit_state <> 'CLOSED' OR cooldown_until IS NOT NULL OR failure_count <> 0 OR last_error IS NOT NULL);

-- name: MirrorAccountCircuitDisabled :exec
-- params: id text, circuit_state CircuitState, cooldown_until timestamptz?, failure_count int32, last_error text?
UPDATE ai_accounts
   SET circuit_state = $2, cooldown_until = $3, failure_count = $4, last_error = $5,
       last_error_at = now(), updated_at = now(), status = 'DISABLED'
 WHERE id = $1;
