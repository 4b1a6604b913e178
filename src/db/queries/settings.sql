-- Stored runtime settings; a key without a row has its built-in default.

-- name: ListSystemConfigs :many
-- result: SystemConfig
SELECT {SystemConfig} FROM system_configs ORDER BY key;

-- name: UpsertSystemConfig :one
-- params: key text, value text, value_type text, source text, unit text?, description text?
-- result: SystemConfig
-- source records who first stored the key, so a later save keeps it.
INSERT INTO system_configs (key, value, value_type, source, unit, description)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (key) DO UPDATE
   SET value = EXCLUDED.value, value_type = EXCLUDED.value_type, unit = EXCLUDED.unit,
       description = EXCLUDED.description, updated_at = now()
RETURNING {SystemConfig};

-- name: InsertSystemConfigIfMissing :execrows
-- params: key text, value text, value_type text, source text, unit text?, description text?
-- 1 when the key was missing and is now stored; a stored key keeps its row.
INSERT INTO system_configs (key, value, value_type, source, unit, description)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (key) DO NOTHING;

-- name: DeleteSystemConfig :exec
-- params: key text
DELETE FROM system_configs WHERE key = $1;
