-- API keys (only their SHA-256 hash is stored) and rate-limit violations.

-- name: CountActiveApiKeysByOrg :one
-- params: organization_id text?
-- result: int64
SELECT count(*) FROM api_keys WHERE organization_id = $1 AND revoked_at IS NULL;

-- name: CountActiveApiKeysByUser :one
-- params: user_id text
-- result: int64
SELECT count(*) FROM api_keys WHERE user_id = $1 AND revoked_at IS NULL;

-- name: CreateApiKey :one
-- params: id text, user_id text, organization_id text?, name text, key_hash text, prefix text
-- params: billing_mode BillingMode, key_type ApiKeyType, user_provider_key_id text?
-- result: ApiKey
INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, billing_mode, key_type, user_provider_key_id)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
RETURNING {ApiKey};

-- name: GetApiKeyByHash :one
-- params: key_hash text
-- row: ...ApiKey, owner_email text, owner_disabled_at timestamptz?, owner_closed_at timestamptz?
-- row: owner_rate_limit_override int32?, owner_is_member bool
-- Revoked keys are found too; the key check decides what they mean. A key
-- charged to an organisation acts for it only while its owner belongs to it.
SELECT {k.ApiKey},
       u.email AS owner_email, u.disabled_at AS owner_disabled_at, u.closed_at AS owner_closed_at,
       u.rate_limit_override AS owner_rate_limit_override,
       (k.organization_id IS NULL OR EXISTS (
          SELECT 1 FROM organization_members m
           WHERE m.organization_id = k.organization_id AND m.user_id = k.user_id)) AS owner_is_member
  FROM api_keys k
  JOIN users u ON u.id = k.user_id
 WHERE k.key_hash = $1;

-- name: GetApiKeyByID :one
-- params: id text
-- result: ApiKey
SELECT {ApiKey} FROM api_keys WHERE id = $1;

-- name: ListApiKeysByUser :many
-- params: user_id text
-- result: ApiKey
SELECT {ApiKey} FROM api_keys WHERE user_id = $1 ORDER BY created_at DESC;

-- name: ListActiveApiKeysByOrgAndUser :many
-- params: organization_id text, user_id text
-- result: ApiKey
SELECT {ApiKey} FROM api_keys
 WHERE organization_id = $1 AND user_id = $2 AND revoked_at IS NULL;

-- name: ListApiKeysByOrg :many
-- params: organization_id text
-- row: ...ApiKey, owner_email text
-- Every key charged to the organisation, whoever made it.
SELECT {k.ApiKey}, u.email AS owner_email
  FROM api_keys k
  JOIN users u ON u.id = k.user_id
 WHERE k.organization_id = $1
 ORDER BY k.created_at DESC;

-- name: RenameApiKey :one
-- params: id text, name text
-- result: ApiKey
UPDATE api_keys SET name = $2, updated_at = now() WHERE id = $1 RETURNING {ApiKey};

-- name: RevokeApiKey :one
-- params: id text
-- result: ApiKey
UPDATE api_keys SET revoked_at = now(), updated_at = now() WHERE id = $1 RETURNING {ApiKey};

-- name: TouchApiKeyLastUsed :exec
-- params: id text
UPDATE api_keys SET last_used_at = now() WHERE id = $1;

-- name: DeleteApiKey :exec
-- params: id text
-- Only a revoked key can be deleted.
DELETE FROM api_keys WHERE id = $1 AND revoked_at IS NOT NULL;

-- name: CountViolationsSince :one
-- params: since timestamptz
-- result: int64
SELECT count(*) FROM rate_limit_violations WHERE created_at >= $1;

-- name: InsertRateLimitViolation :one
-- params: id text, user_id text, api_key_id text?, tier int16, limit_per_minute int32, window_count int32
-- params: cooldown_seconds int32, cooldown_until timestamptz, origin text
-- result: RateLimitViolation
INSERT INTO rate_limit_violations (id, user_id, api_key_id, tier, limit_per_minute, window_count,
                                   cooldown_seconds, cooldown_until, origin)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
RETURNING {RateLimitViolation};

-- name: ListRateLimitViolationsByUser :many
-- params: user_id text, limit int32
-- result: RateLimitViolation
SELECT {RateLimitViolation} FROM rate_limit_violations WHERE user_id = $1 ORDER BY created_at DESC LIMIT $2;
