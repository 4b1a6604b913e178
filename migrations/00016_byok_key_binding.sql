-- An API key billed through an organisation's own provider key must name
-- that key while it is active: without it the gateway would have no
-- credential to relay with and no credit to charge. Deleting a provider
-- key sets the reference of its API keys to NULL, so this check makes the
-- delete fail while an unrevoked key still uses it, whatever order two
-- concurrent requests reach the database in.
--
-- NOT VALID: rows written before are left as they are (the gateway refuses
-- such keys), only new writes are checked.

-- migrate:up
ALTER TABLE api_keys ADD CONSTRAINT api_keys_byok_needs_provider_key
  CHECK ((key_type <> 'BYOK' AND billing_mode <> 'BYOK') OR revoked_at IS NOT NULL
         OR user_provider_key_id IS NOT NULL) NOT VALID;

-- migrate:down
ALTER TABLE api_keys DROP CONSTRAINT IF EXISTS api_keys_byok_needs_provider_key;
