-- Credit packages and their limited buyer places. A place can be reserved
-- while unique_buyer_count + reserved_slots < max_unique_buyers (no cap when
-- NULL).

-- name: CreatePackage :one
-- params: id text, title text, description text?, active bool, price_idr numeric, price_usd numeric
-- params: discount_idr numeric, discount_usd numeric, credit_amount int32?, validity_days int32
-- params: sale_start timestamptz?, max_unique_buyers int32?, allow_oversell bool
-- result: Package
INSERT INTO packages (id, title, description, active, price_idr, price_usd, discount_idr, discount_usd,
                      credit_amount, validity_days, sale_start, max_unique_buyers, allow_oversell)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
RETURNING {Package};

-- name: UpdatePackage :one
-- params: id text, title text, description text?, active bool, price_idr numeric, price_usd numeric
-- params: discount_idr numeric, discount_usd numeric, credit_amount int32?, validity_days int32
-- params: sale_start timestamptz?, max_unique_buyers int32?, allow_oversell bool
-- result: Package
UPDATE packages
   SET title = $2, description = $3, active = $4, price_idr = $5, price_usd = $6,
       discount_idr = $7, discount_usd = $8, credit_amount = $9, validity_days = $10,
       sale_start = $11, max_unique_buyers = $12, allow_oversell = $13, updated_at = now()
 WHERE id = $1
RETURNING {Package};

-- name: SetPackageActive :one
-- params: id text, active bool
-- result: Package
UPDATE packages SET active = $2, updated_at = now() WHERE id = $1 RETURNING {Package};

-- name: GetPackageByID :one
-- params: id text
-- result: Package
SELECT {Package} FROM packages WHERE id = $1;

-- name: LockPackageByID :one
-- params: id text
-- result: Package
SELECT {Package} FROM packages WHERE id = $1 FOR UPDATE;

-- name: ListPackages :many
-- params: limit int32, offset int32
-- result: Package
SELECT {Package} FROM packages ORDER BY created_at DESC LIMIT $1 OFFSET $2;

-- name: ListActivePackages :many
-- result: Package
SELECT {Package}
  FROM packages
 WHERE active = true AND (sale_start IS NULL OR sale_start <= now())
 ORDER BY price_idr ASC, price_usd ASC;

-- name: CountPackages :one
-- result: int64
SELECT count(*) FROM packages;

-- name: DeletePackage :exec
-- params: id text
DELETE FROM packages WHERE id = $1;

-- name: ReservePackageSlot :one
-- params: id text
-- result: Package
-- Tests and counts in one statement: a racing reservation waits for this
-- row and then tests against the raised counter.
UPDATE packages SET reserved_slots = reserved_slots + 1, updated_at = now()
 WHERE id = $1
   AND (max_unique_buyers IS NULL OR unique_buyer_count + reserved_slots < max_unique_buyers)
RETURNING {Package};

-- name: ReleasePackageSlot :exec
-- params: id text
UPDATE packages SET reserved_slots = GREATEST(reserved_slots - 1, 0), updated_at = now()
 WHERE id = $1 AND reserved_slots > 0;

-- name: RegisterPackageBuyer :exec
-- params: id text
UPDATE packages SET unique_buyer_count = unique_buyer_count + 1, updated_at = now() WHERE id = $1;

-- name: HasSuccessfulPurchase :one
-- params: package_id text?, user_id text
-- result: bool
SELECT EXISTS (SELECT 1 FROM transactions WHERE package_id = $1 AND user_id = $2 AND status = 'SUCCESS');

-- name: CountDistinctBuyersByPackage :one
-- params: package_id text?
-- result: int64
SELECT count(DISTINCT user_id) FROM transactions WHERE package_id = $1 AND status = 'SUCCESS';

-- name: CountTransactionsByPackage :one
-- params: package_id text?
-- result: int64
SELECT count(*) FROM transactions WHERE package_id = $1;
