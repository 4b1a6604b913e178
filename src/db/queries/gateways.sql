-- Payment gateway configurations and the log of webhook deliveries. The
-- secrets are the keyring's sealed text; no query opens them.

-- name: CreateGatewayConfig :one
-- params: id text, category PaymentCategory, provider text, display_name text, is_active bool, enabled bool
-- params: config jsonb, secret_encrypted text?, webhook_secret_encrypted text?
-- result: PaymentGatewayConfig
INSERT INTO payment_gateway_configs (id, category, provider, display_name, is_active, enabled, config,
                                     secret_encrypted, webhook_secret_encrypted)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
RETURNING {PaymentGatewayConfig};

-- name: LockGatewayConfigs :exec
-- The writers of the table one at a time, readers untouched: taken first by
-- every change of the active flags, so that two changes never each see the
-- category without an active gateway. Inside a transaction only.
LOCK TABLE payment_gateway_configs IN SHARE ROW EXCLUSIVE MODE;

-- name: UpdateGatewayConfig :one
-- params: id text, display_name text, config jsonb, secret_encrypted text?, webhook_secret_encrypted text?
-- params: enabled bool, category PaymentCategory?
-- result: PaymentGatewayConfig
-- A configuration moved to another category stops being active in the one
-- it leaves; no category given keeps it where it is.
UPDATE payment_gateway_configs
   SET display_name = $2, config = $3, secret_encrypted = $4, webhook_secret_encrypted = $5,
       enabled = $6, category = COALESCE($7, category),
       is_active = is_active AND category = COALESCE($7, category), updated_at = now()
 WHERE id = $1
RETURNING {PaymentGatewayConfig};

-- name: ToggleGatewayConfig :one
-- params: id text
-- result: PaymentGatewayConfig
UPDATE payment_gateway_configs
   SET enabled = NOT enabled, updated_at = now()
 WHERE id = $1
RETURNING {PaymentGatewayConfig};

-- name: SetGatewayConfigActive :one
-- params: id text, is_active bool
-- result: PaymentGatewayConfig
UPDATE payment_gateway_configs SET is_active = $2, updated_at = now()
 WHERE id = $1
RETURNING {PaymentGatewayConfig};

-- name: DeactivateGatewayConfigsByCategory :exec
-- params: category PaymentCategory
UPDATE payment_gateway_configs SET is_active = false, updated_at = now()
 WHERE category = $1 AND is_active = true;

-- name: DeleteGatewayConfig :exec
-- params: id text
DELETE FROM payment_gateway_configs WHERE id = $1;

-- name: LockGatewayConfigByID :one
-- params: id text
-- result: PaymentGatewayConfig
-- Held by a deletion: a purchase being written through the configuration
-- (its foreign key check) finishes first, or waits and then fails.
SELECT {PaymentGatewayConfig} FROM payment_gateway_configs WHERE id = $1 FOR UPDATE;

-- name: GetGatewayConfigByID :one
-- params: id text
-- result: PaymentGatewayConfig
SELECT {PaymentGatewayConfig} FROM payment_gateway_configs WHERE id = $1;

-- name: GetGatewayConfigByCategoryProvider :one
-- params: category PaymentCategory, provider text
-- result: PaymentGatewayConfig
SELECT {PaymentGatewayConfig} FROM payment_gateway_configs WHERE category = $1 AND provider = $2;

-- name: GetActiveGatewayConfigByCategory :one
-- params: category PaymentCategory
-- result: PaymentGatewayConfig
SELECT {PaymentGatewayConfig}
  FROM payment_gateway_configs
 WHERE category = $1 AND is_active = true AND enabled = true;

-- name: ListGatewayConfigs :many
-- result: PaymentGatewayConfig
SELECT {PaymentGatewayConfig} FROM payment_gateway_configs ORDER BY category, provider;

-- name: InsertWebhookEvent :one
-- params: id text, provider text, event_id text, type text, status WebhookEventStatus, transaction_id text?
-- params: payload jsonb?
-- result: WebhookEvent
-- A repeated delivery writes nothing and finds no row: the claim of an
-- event is made by the unique key, not by an earlier lookup.
INSERT INTO webhook_events (id, provider, event_id, type, status, transaction_id, payload)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT (provider, event_id) DO NOTHING
RETURNING {WebhookEvent};

-- name: GetWebhookEventByProviderEvent :one
-- params: provider text, event_id text
-- result: WebhookEvent
SELECT {WebhookEvent} FROM webhook_events WHERE provider = $1 AND event_id = $2;

-- name: FinishWebhookEvent :exec
-- params: id text, status WebhookEventStatus, transaction_id text?, error_message text?, duration_ms int32?
UPDATE webhook_events
   SET status = $2, transaction_id = $3, error_message = $4, duration_ms = $5, processed_at = now()
 WHERE id = $1;

-- name: ListWebhookEvents :many
-- params: limit int32, offset int32
-- result: WebhookEvent
SELECT {WebhookEvent} FROM webhook_events ORDER BY received_at DESC LIMIT $1 OFFSET $2;

-- name: CountWebhookEvents :one
-- result: int64
SELECT count(*) FROM webhook_events;

-- name: CountWebhookEventsByStatus :many
-- row: status WebhookEventStatus, total int64
SELECT status, count(*) AS total FROM webhook_events GROUP BY status;
