-- At most one active gateway configuration per payment category, and an
-- index for the question every activation asks: has this buyer already
-- bought this package?
--
-- The admin page's writers also take a lock on the gateway table first, so
-- parallel changes wait for each other instead of failing on the unique
-- index; the index holds whatever else writes the table. A category that
-- already has several active rows keeps the one checkout was using: the
-- first enabled row by provider (then by id).
--
-- Without the second index that question reads every successful purchase
-- of the package (or of the buyer), more with every sale.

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

CREATE INDEX transactions_package_buyer_success_idx ON transactions (package_id, user_id) WHERE status = 'SUCCESS';

-- migrate:down
DROP INDEX IF EXISTS transactions_package_buyer_success_idx;
DROP INDEX IF EXISTS payment_gateway_configs_one_active_key;
