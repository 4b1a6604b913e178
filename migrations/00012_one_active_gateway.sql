-- At most one active gateway configuration per payment category. The admin
-- page's writers also take a lock on the table first, so parallel changes
-- wait for each other instead of failing on this index; the index holds
-- whatever else writes the table.
--
-- A category that already has several active rows keeps the one checkout
-- was using: the first enabled row by provider (then by id).

-- migrate:up
WITH ranked AS (
  SELECT id, row_number() OVER (PARTITION BY category ORDER BY enabled DESC, provider, id) AS place
    FROM payment_gateway_configs
   WHERE is_active
)
UPDATE payment_gateway_configs g
   SET is_active = false, updated_at = now()
  FROM ranked
 WHERE g.id = ranked.id AND ranked.place > 1;

CREATE UNIQUE INDEX payment_gateway_configs_one_active_key ON payment_gateway_configs (category) WHERE is_active;

-- migrate:down
DROP INDEX IF EXISTS payment_gateway_configs_one_active_key;
