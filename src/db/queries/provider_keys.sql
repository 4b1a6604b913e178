-- Workspaces' own provider keys and their monthly use. A month is "YYYY-MM".

-- name: AddByokPlatformFee :exec
-- params: user_provider_key_id text, period_month text, fee numeric
UPDATE byok_usage
   SET platform_fee_credits = platform_fee_credits + $3::numeric, updated_at = now()
 WHERE user_provider_key_id = $1 AND period_month = $2;

-- name: CountActiveUserProviderKeys :one
-- result: int64
SELECT count(*) FROM user_provider_keys WHERE active = true;

-- name: CountApiKeysByProviderKey :one
-- params: user_provider_key_id text?
-- result: int64
SELECT count(*) FROM api_keys WHERE user_provider_key_id = $1 AND revoked_at IS NULL;

-- name: CountByokKeysAdmin :one
-- result: int64
SELECT count(*) FROM user_provider_keys;

-- name: CreateUserProviderKey :one
-- params: id text, organization_id text, wire_format text, label text, api_key_ciphertext text
-- params: base_url text?, active bool
-- result: UserProviderKey
INSERT INTO user_provider_keys (id, organization_id, wire_format, label, api_key_ciphertext, base_url, active)
VALUES ($1, $2, $3, $4, $5, $6, $7)
RETURNING {UserProviderKey};

-- name: DeleteUserProviderKey :exec
-- params: id text
DELETE FROM user_provider_keys WHERE id = $1;

-- name: GetByokUsage :one
-- params: user_provider_key_id text, period_month text
-- result: ByokUsage
SELECT {ByokUsage} FROM byok_usage WHERE user_provider_key_id = $1 AND period_month = $2;

-- name: LockUserProviderKey :one
-- params: id text
-- result: UserProviderKey
-- Taken by a delete before it counts the API keys bound to the key: an API
-- key made at the same moment waits on this row (its foreign key check
-- shares the lock), so the count cannot miss it.
SELECT {UserProviderKey} FROM user_provider_keys WHERE id = $1 FOR UPDATE;

-- name: GetUserProviderKey :one
-- params: id text
-- result: UserProviderKey
SELECT {UserProviderKey} FROM user_provider_keys WHERE id = $1;

-- name: IncrementByokUsage :one
-- params: id text, user_provider_key_id text, period_month text, quota_limit int32
-- result: ByokUsage
-- The month's first request fixes the quota; later ones only count.
INSERT INTO byok_usage (id, user_provider_key_id, period_month, request_count, quota_limit)
VALUES ($1, $2, $3, 1, $4)
ON CONFLICT (user_provider_key_id, period_month) DO UPDATE
   SET request_count = byok_usage.request_count + 1, updated_at = now()
RETURNING {ByokUsage};

-- name: ListByokKeysAdmin :many
-- params: period_month text, limit int32, offset int32
-- row: id text, organization_id text, wire_format text, label text, api_key_ciphertext text, base_url text?
-- row: active bool, created_at timestamptz, org_name text, request_count int64, quota_limit int64
-- row: platform_fee_credits numeric
SELECT k.id, k.organization_id, k.wire_format, k.label, k.api_key_ciphertext, k.base_url, k.active,
       k.created_at, o.name AS org_name,
       COALESCE(u.request_count, 0)::bigint AS request_count,
       COALESCE(u.quota_limit, 0)::bigint AS quota_limit,
       COALESCE(u.platform_fee_credits, 0) AS platform_fee_credits
  FROM user_provider_keys k
  JOIN organizations o ON o.id = k.organization_id
  LEFT JOIN byok_usage u ON u.user_provider_key_id = k.id AND u.period_month = $1
 ORDER BY k.created_at DESC
 LIMIT $2 OFFSET $3;

-- name: ListUserProviderKeys :many
-- params: organization_id text
-- result: UserProviderKey
SELECT {UserProviderKey} FROM user_provider_keys WHERE organization_id = $1 ORDER BY created_at DESC;

-- name: SetUserProviderKeyActive :one
-- params: id text, active bool
-- result: UserProviderKey
UPDATE user_provider_keys SET active = $2, updated_at = now() WHERE id = $1 RETURNING {UserProviderKey};

-- name: SetUserProviderKeyCiphertext :exec
-- params: id text, api_key_ciphertext text
UPDATE user_provider_keys SET api_key_ciphertext = $2, updated_at = now() WHERE id = $1;

-- name: SumByokUsageByPeriod :one
-- params: period_month text
-- row: requests int64, fee_credits numeric
SELECT COALESCE(sum(request_count), 0) AS requests,
       COALESCE(sum(platform_fee_credits), 0) AS fee_credits
  FROM byok_usage
 WHERE period_month = $1;

-- name: UpdateUserProviderKey :one
-- params: id text, label text, wire_format text, base_url text?, active bool
-- result: UserProviderKey
UPDATE user_provider_keys
   SET label = $2, wire_format = $3, base_url = $4, active = $5, updated_at = now()
 WHERE id = $1
RETURNING {UserProviderKey};
