-- The secrets sealed with the keyring ("enc:<version>:..."), wherever they
-- are stored: upstream accounts' keys, workspaces' own provider keys and
-- the payment gateways' two secrets. A column that starts holding sealed
-- secrets is added to the count, the list and an update of its own here.

-- name: CountSealedSecrets :many
-- row: table_name text, version text, secrets int64
SELECT table_name, version, count(*)::bigint AS secrets
  FROM (SELECT 'ai_accounts'::text AS table_name, split_part(api_key, ':', 2) AS version
          FROM ai_accounts WHERE api_key LIKE 'enc:%'
        UNION ALL
        SELECT 'user_provider_keys', split_part(api_key_ciphertext, ':', 2)
          FROM user_provider_keys WHERE api_key_ciphertext LIKE 'enc:%'
        UNION ALL
        SELECT 'payment_gateway_configs', split_part(secret_encrypted, ':', 2)
          FROM payment_gateway_configs WHERE secret_encrypted LIKE 'enc:%'
        UNION ALL
        SELECT 'payment_gateway_configs', split_part(webhook_secret_encrypted, ':', 2)
          FROM payment_gateway_configs WHERE webhook_secret_encrypted LIKE 'enc:%') AS sealed
 GROUP BY table_name, version
 ORDER BY table_name, version;

-- name: ListSecretsNotSealedUnder :many
-- params: version text
-- row: table_name text, column_name text, id text, sealed text
SELECT 'ai_accounts'::text AS table_name, 'api_key'::text AS column_name, id, api_key AS sealed
  FROM ai_accounts WHERE api_key LIKE 'enc:%' AND split_part(api_key, ':', 2) <> $1
UNION ALL
SELECT 'user_provider_keys', 'api_key_ciphertext', id, api_key_ciphertext
  FROM user_provider_keys WHERE api_key_ciphertext LIKE 'enc:%' AND split_part(api_key_ciphertext, ':', 2) <> $1
UNION ALL
SELECT 'payment_gateway_configs', 'secret_encrypted', id, secret_encrypted
  FROM payment_gateway_configs WHERE secret_encrypted LIKE 'enc:%' AND split_part(secret_encrypted, ':', 2) <> $1
UNION ALL
SELECT 'payment_gateway_configs', 'webhook_secret_encrypted', id, webhook_secret_encrypted
  FROM payment_gateway_configs
 WHERE webhook_secret_encrypted LIKE 'enc:%' AND split_part(webhook_secret_encrypted, ':', 2) <> $1
 ORDER BY 1, 2, 3;

-- name: ResealAccountKey :execrows
-- params: id text, sealed text, resealed text
-- Each update changes the secret only while it is still the text that was
-- read, so a secret entered meanwhile (sealed under the active key
-- already) is left as it is. Nothing else of the row changes: the secret
-- itself stays the same.
UPDATE ai_accounts SET api_key = $3 WHERE id = $1 AND api_key = $2;

-- name: ResealProviderKey :execrows
-- params: id text, sealed text, resealed text
UPDATE user_provider_keys SET api_key_ciphertext = $3 WHERE id = $1 AND api_key_ciphertext = $2;

-- name: ResealGatewaySecret :execrows
-- params: id text, sealed text, resealed text
UPDATE payment_gateway_configs SET secret_encrypted = $3 WHERE id = $1 AND secret_encrypted = $2;

-- name: ResealGatewayWebhookSecret :execrows
-- params: id text, sealed text, resealed text
UPDATE payment_gateway_configs SET webhook_secret_encrypted = $3 WHERE id = $1 AND webhook_secret_encrypted = $2;
