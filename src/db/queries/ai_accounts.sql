-- Upstream provider accounts, the routes of models through them, and the
-- history of route rates. api_key is always the keyring's sealed text.

-- name: CountAiAccounts :one
-- result: int64
SELECT count(*) FROM ai_accounts;

-- name: CountActiveAiAccounts :one
-- result: int64
SELECT count(*) FROM ai_accounts WHERE status = 'ACTIVE';

-- name: CountSearchAiAccounts :one
-- params: search text
-- result: int64
SELECT count(*)
  FROM ai_accounts
 WHERE $1::text = '' OR name ILIKE like_contains($1) OR wire_format ILIKE like_contains($1);

-- name: SearchAiAccounts :many
-- params: search text, offset int32, limit int32
-- result: AiAccount
SELECT {AiAccount}
  FROM ai_accounts
 WHERE $1::text = '' OR name ILIKE like_contains($1) OR wire_format ILIKE like_contains($1)
 ORDER BY name
 LIMIT $3 OFFSET $2;

-- name: ListAiAccounts :many
-- result: AiAccount
SELECT {AiAccount} FROM ai_accounts ORDER BY name;

-- name: GetAiAccountByID :one
-- params: id text
-- result: AiAccount
SELECT {AiAccount} FROM ai_accounts WHERE id = $1;

-- name: GetAiAccountByName :one
-- params: name text
-- result: AiAccount
SELECT {AiAccount} FROM ai_accounts WHERE name = $1;

-- name: CreateAiAccount :one
-- params: id text, name text, wire_format text, base_url text?, api_key text, status AiAccountStatus
-- params: icon text?, custom_headers jsonb, strip_body_keys jsonb, strip_headers jsonb
-- result: AiAccount
INSERT INTO ai_accounts (id, name, wire_format, base_url, api_key, status, icon, custom_headers, strip_body_keys, strip_headers)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
RETURNING {AiAccount};

-- name: UpdateAiAccount :one
-- params: id text, name text, wire_format text, base_url text?, status AiAccountStatus, icon text?
-- params: custom_headers jsonb, strip_body_keys jsonb, strip_headers jsonb
-- result: AiAccount
UPDATE ai_accounts
   SET name = $2, wire_format = $3, base_url = $4, status = $5, icon = $6,
       custom_headers = $7, strip_body_keys = $8, strip_headers = $9, updated_at = now()
 WHERE id = $1
RETURNING {AiAccount};

-- name: SetAiAccountKey :exec
-- params: id text, api_key text
UPDATE ai_accounts SET api_key = $2, updated_at = now() WHERE id = $1;

-- name: ResetAiAccountCircuit :exec
-- params: id text
UPDATE ai_accounts
   SET circuit_state = 'CLOSED', failure_count = 0, cooldown_until = NULL, updated_at = now()
 WHERE id = $1;

-- name: DeleteAiAccount :exec
-- params: id text
DELETE FROM ai_accounts WHERE id = $1;

-- name: CountMappingsByAccount :one
-- params: ai_account_id text
-- result: int64
SELECT count(*) FROM ai_account_models WHERE ai_account_id = $1;

-- name: GetMappingByID :one
-- params: id text
-- result: AiAccountModel
SELECT {AiAccountModel} FROM ai_account_models WHERE id = $1;

-- name: ModelServesImagesOnly :one
-- params: model_id text
-- result: bool
-- Whether the model generates images and no text; false for a model
-- without details.
SELECT COALESCE(bool_or('IMAGE_GEN' = ANY(capabilities) AND NOT 'TEXT' = ANY(capabilities)), false)
  FROM model_details WHERE model_id = $1;

-- name: GetMappingByAccountAndModel :one
-- params: ai_account_id text, model_id text
-- result: AiAccountModel
SELECT {AiAccountModel} FROM ai_account_models WHERE ai_account_id = $1 AND model_id = $2;

-- name: ListAllMappings :many
-- row: ...AiAccountModel, account_name text, wire_format text, account_status AiAccountStatus
-- row: account_icon text?, model_slug text, model_display_name text, model_icon text?
-- row: circuit_state CircuitState, cooldown_until timestamptz?
SELECT {am.AiAccountModel},
       a.name AS account_name, a.wire_format, a.status AS account_status, a.icon AS account_icon,
       mo.slug AS model_slug, mo.display_name AS model_display_name, d.icon AS model_icon,
       a.circuit_state, a.cooldown_until
  FROM ai_account_models am
  JOIN ai_accounts a ON a.id = am.ai_account_id
  JOIN models mo ON mo.id = am.model_id
  LEFT JOIN model_details d ON d.model_id = mo.id
 ORDER BY a.name, mo.display_name;

-- name: ListMappingsByAccount :many
-- params: ai_account_id text
-- row: ...AiAccountModel, model_slug text, model_display_name text, model_icon text?
-- row: model_images_only bool
-- A model that generates images and no text is served through the images
-- endpoint; its routes are tested that way too.
SELECT {am.AiAccountModel},
       mo.slug AS model_slug, mo.display_name AS model_display_name, d.icon AS model_icon,
       COALESCE('IMAGE_GEN' = ANY(d.capabilities) AND NOT 'TEXT' = ANY(d.capabilities), false) AS model_images_only
  FROM ai_account_models am
  JOIN models mo ON mo.id = am.model_id
  LEFT JOIN model_details d ON d.model_id = mo.id
 WHERE am.ai_account_id = $1
 ORDER BY mo.display_name;

-- name: ListMappingsByModel :many
-- params: model_id text
-- row: ...AiAccountModel, account_name text, wire_format text, account_status AiAccountStatus
-- row: circuit_state CircuitState, cooldown_until timestamptz?, account_icon text?, model_icon text?
SELECT {am.AiAccountModel},
       a.name AS account_name, a.wire_format, a.status AS account_status, a.circuit_state,
       a.cooldown_until, a.icon AS account_icon, d.icon AS model_icon
  FROM ai_account_models am
  JOIN ai_accounts a ON a.id = am.ai_account_id
  LEFT JOIN model_details d ON d.model_id = am.model_id
 WHERE am.model_id = $1
 ORDER BY a.name;

-- name: CreateMapping :one
-- params: id text, ai_account_id text, model_id text, remote_model_id text, active bool, custom_headers jsonb
-- params: rate_in numeric?, rate_out numeric?, rate_per_image numeric?
-- result: AiAccountModel
INSERT INTO ai_account_models (id, ai_account_id, model_id, remote_model_id, active, custom_headers, rate_in, rate_out, rate_per_image)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
RETURNING {AiAccountModel};

-- name: UpdateMapping :one
-- params: id text, remote_model_id text, active bool, custom_headers jsonb
-- params: rate_in numeric?, rate_out numeric?, rate_per_image numeric?
-- result: AiAccountModel
UPDATE ai_account_models
   SET remote_model_id = $2, active = $3, custom_headers = $4,
       rate_in = $5, rate_out = $6, rate_per_image = $7, updated_at = now()
 WHERE id = $1
RETURNING {AiAccountModel};

-- name: UpdateMappingRate :one
-- params: id text, rate_in numeric?, rate_out numeric?, rate_per_image numeric?
-- result: AiAccountModel
UPDATE ai_account_models
   SET rate_in = $2, rate_out = $3, rate_per_image = $4, updated_at = now()
 WHERE id = $1
RETURNING {AiAccountModel};

-- name: DeleteMapping :exec
-- params: id text
DELETE FROM ai_account_models WHERE id = $1;

-- name: InsertMappingRateHistory :exec
-- params: id text, mapping_id text, ai_account_id text, model_id text
-- params: rate_in numeric?, rate_out numeric?, rate_per_image numeric?, source RateChangeSource, changed_by text?
INSERT INTO mapping_rate_history (id, mapping_id, ai_account_id, model_id, rate_in, rate_out, rate_per_image, source, changed_by)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9);
