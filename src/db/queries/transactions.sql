-- Purchases of credit. Every status change is one guarded statement, so a
-- purchase leaves a state only from the states that allow it, even when
-- deliveries race; CHECKING is treated like PENDING.

-- name: CreateTransaction :one
-- params: id text, user_id text, organization_id text?, package_id text?, category PaymentCategory
-- params: gateway_config_id text?, currency text, amount numeric, discount_applied numeric, holds_slot bool
-- params: due_at timestamptz, auto_fail_at timestamptz, credit_amount numeric, title text
-- result: Transaction
INSERT INTO transactions (id, user_id, organization_id, package_id, category, gateway_config_id, currency,
                          amount, discount_applied, status, holds_slot, due_at, auto_fail_at, credit_amount, title)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'PENDING', $10, $11, $12, $13, $14)
RETURNING {Transaction};

-- name: SetTransactionIntent :exec
-- params: id text, gateway_config_id text?, provider_reference text?, checkout_url text?
UPDATE transactions
   SET gateway_config_id = $2, provider_reference = $3, checkout_url = $4, updated_at = now()
 WHERE id = $1;

-- name: GetTransactionByID :one
-- params: id text
-- result: Transaction
SELECT {Transaction} FROM transactions WHERE id = $1;

-- name: GetTransactionByIDForUpdate :one
-- params: id text
-- result: Transaction
SELECT {Transaction} FROM transactions WHERE id = $1 FOR UPDATE;

-- name: LockTransactionForConfig :one
-- params: order_id text, gateway_config_id text?
-- result: Transaction
-- The transaction a gateway's delivery names, by id or else by the gateway's
-- reference, among those made through the one configuration whose secret
-- verified the delivery; locked for the rest of the delivery.
SELECT {Transaction}
  FROM transactions
 WHERE (id = $1 OR provider_reference = $1) AND gateway_config_id = $2
 ORDER BY id = $1 DESC
 LIMIT 1
   FOR UPDATE;

-- name: GetTransactionByProviderReference :one
-- params: provider_reference text?
-- result: Transaction
SELECT {Transaction} FROM transactions WHERE provider_reference = $1 LIMIT 1;

-- name: ListExpiredTransactions :many
-- params: limit int32
-- result: Transaction
SELECT {Transaction}
  FROM transactions
 WHERE status IN ('PENDING', 'CHECKING') AND auto_fail_at < now()
 ORDER BY auto_fail_at
 LIMIT $1;

-- name: ListTransactions :many
-- params: limit int32, offset int32, status TransactionStatus?
-- row: ...Transaction, package_title text, user_email text
SELECT {t.Transaction}, COALESCE(p.title, t.title) AS package_title, u.email AS user_email
  FROM transactions t
  LEFT JOIN packages p ON p.id = t.package_id
  JOIN users u ON u.id = t.user_id
 WHERE ($3::transaction_status IS NULL OR t.status = $3::transaction_status)
 ORDER BY t.created_at DESC
 LIMIT $1 OFFSET $2;

-- name: CountTransactionsFiltered :one
-- params: status TransactionStatus?
-- result: int64
SELECT count(*) FROM transactions WHERE ($1::transaction_status IS NULL OR status = $1::transaction_status);

-- name: ListTransactionsByUser :many
-- params: user_id text, limit int32, offset int32
-- row: ...Transaction, package_title text
SELECT {t.Transaction}, COALESCE(p.title, t.title) AS package_title
  FROM transactions t
  LEFT JOIN packages p ON p.id = t.package_id
 WHERE t.user_id = $1
 ORDER BY t.created_at DESC
 LIMIT $2 OFFSET $3;

-- name: CountTransactionsByUser :one
-- params: user_id text
-- result: int64
SELECT count(*) FROM transactions WHERE user_id = $1;

-- name: ListReviewTransactions :many
-- row: ...Transaction, package_title text, user_email text
SELECT {t.Transaction}, COALESCE(p.title, t.title) AS package_title, u.email AS user_email
  FROM transactions t
  LEFT JOIN packages p ON p.id = t.package_id
  JOIN users u ON u.id = t.user_id
 WHERE t.status = 'ADMIN_REVIEW'
 ORDER BY t.created_at ASC;

-- name: CountTransactionsByStatus :many
-- row: status TransactionStatus, total int64
SELECT status, count(*) AS total FROM transactions GROUP BY status;

-- name: MarkTransactionFailed :one
-- params: id text
-- result: Transaction
-- A payment held for review has been received: no later failure report
-- takes it out of the queue.
UPDATE transactions SET status = 'FAILED', updated_at = now()
 WHERE id = $1 AND status IN ('PENDING', 'CHECKING')
RETURNING {Transaction};

-- name: MarkTransactionExpired :one
-- params: id text
-- result: Transaction
-- Expiry fails only what is still unpaid and past its time: a payment held
-- for review since the list was read stays in review.
UPDATE transactions SET status = 'FAILED', updated_at = now()
 WHERE id = $1 AND status IN ('PENDING', 'CHECKING') AND auto_fail_at < now()
RETURNING {Transaction};

-- name: MarkTransactionPaid :one
-- params: id text, success_source SuccessSource?, paid_at timestamptz?, late_arrival bool
-- result: Transaction
UPDATE transactions
   SET status = 'SUCCESS', success_source = $2, paid_at = COALESCE($3, now()), activated_at = now(),
       late_arrival = $4, updated_at = now()
 WHERE id = $1 AND status IN ('PENDING', 'CHECKING', 'ADMIN_REVIEW', 'FAILED')
RETURNING {Transaction};

-- name: MarkTransactionBypassed :one
-- params: id text, bypass_reason text?, paid_at timestamptz?, bypass_admin_id text?
-- result: Transaction
UPDATE transactions
   SET status = 'SUCCESS', success_source = 'ADMIN_BYPASS', paid_at = COALESCE($3, now()),
       activated_at = now(), bypassed_at = now(), bypass_reason = $2, bypass_admin_id = $4,
       updated_at = now()
 WHERE id = $1 AND status IN ('PENDING', 'CHECKING', 'ADMIN_REVIEW', 'FAILED')
RETURNING {Transaction};

-- name: MarkTransactionAdminReview :one
-- params: id text
-- result: Transaction
UPDATE transactions SET status = 'ADMIN_REVIEW', late_arrival = true, updated_at = now()
 WHERE id = $1 AND status NOT IN ('SUCCESS', 'REFUNDED')
RETURNING {Transaction};

-- name: ResolveTransactionRefund :execrows
-- params: id text, resolution TransactionResolution?, resolution_reason text?, resolved_by_id text?
UPDATE transactions
   SET status = 'REFUNDED', resolution = $2, resolution_reason = $3, resolved_by_id = $4,
       resolved_at = now(), updated_at = now()
 WHERE id = $1 AND status = 'ADMIN_REVIEW';

-- name: ResolveTransactionActivate :exec
-- params: id text, resolution TransactionResolution?, resolution_reason text?, resolved_by_id text?
-- Whoever forces an activation is recorded with their reason, whatever
-- unpaid state the purchase was in.
UPDATE transactions
   SET resolution = $2, resolution_reason = $3, resolved_by_id = $4, resolved_at = now(), updated_at = now()
 WHERE id = $1 AND status NOT IN ('SUCCESS', 'REFUNDED');

-- name: ResolveTransactionSwitch :exec
-- params: id text, package_id text?, resolution TransactionResolution?, resolution_reason text?
-- params: resolved_by_id text?, credit_amount numeric, title text
UPDATE transactions
   SET package_id = $2, resolution = $3, resolution_reason = $4, resolved_by_id = $5, resolved_at = now(),
       credit_amount = $6, title = $7, updated_at = now()
 WHERE id = $1 AND status = 'ADMIN_REVIEW';

-- name: MarkTransactionLateArrival :exec
-- params: id text
UPDATE transactions SET late_arrival = true, updated_at = now() WHERE id = $1 AND late_arrival = false;

-- name: MarkTransactionSlotReleased :exec
-- params: id text
UPDATE transactions SET holds_slot = false, updated_at = now() WHERE id = $1 AND holds_slot = true;

-- name: TakeOpenSlotOfBuyer :one
-- params: user_id text, package_id text?
-- result: text
-- The buyer's open purchase of the package that holds a buyer place gives
-- it up (a new checkout of the same buyer takes it over); its id, or no row.
UPDATE transactions SET holds_slot = false, updated_at = now()
 WHERE id = (SELECT id FROM transactions
              WHERE user_id = $1 AND package_id = $2 AND holds_slot AND status IN ('PENDING', 'CHECKING')
              ORDER BY created_at DESC
              LIMIT 1
                FOR UPDATE)
RETURNING id;

-- name: LockBuyerCheckout :one
-- params: user_id text, package_id text
-- result: bool
-- One buyer's checkouts of one package one at a time, until the end of the
-- database transaction; nothing else takes this lock.
SELECT true FROM pg_advisory_xact_lock(hashtextextended($1 || '/' || $2, 0));

-- name: CountOpenTransactionsByGatewayConfig :one
-- params: gateway_config_id text?
-- result: int64
SELECT count(*) FROM transactions
 WHERE gateway_config_id = $1 AND status IN ('PENDING', 'CHECKING', 'ADMIN_REVIEW');
