-- A credit top-up by nominal amount has no package. Every purchase now
-- carries the credits it grants and its label, fixed at creation, so that
-- activation need not read the package.

-- migrate:up
ALTER TABLE transactions ALTER COLUMN package_id DROP NOT NULL;

ALTER TABLE transactions
  ADD COLUMN credit_amount numeric(24, 6) NOT NULL DEFAULT 0,
  ADD COLUMN title varchar(160) NOT NULL DEFAULT '';

UPDATE transactions t
   SET credit_amount = COALESCE(p.credit_amount, 0),
       title = p.title
  FROM packages p
 WHERE p.id = t.package_id;

-- migrate:down
-- The earlier shape cannot hold a purchase without a package.
DELETE FROM transactions WHERE package_id IS NULL;

ALTER TABLE transactions
  DROP COLUMN title,
  DROP COLUMN credit_amount;

ALTER TABLE transactions ALTER COLUMN package_id SET NOT NULL;
