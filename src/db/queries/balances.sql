-- The prepaid credit of a workspace. Amounts are cast to numeric(24, 6)
-- before any arithmetic, so they round to six places and an amount beyond
-- 18 integer digits fails the statement.

-- name: GetCreditBalanceByOrg :one
-- params: organization_id text?
-- result: UserCreditBalance
SELECT {UserCreditBalance} FROM user_credit_balances WHERE organization_id = $1;

-- name: LockCreditBalanceByOrg :one
-- params: organization_id text?
-- result: UserCreditBalance
SELECT {UserCreditBalance} FROM user_credit_balances WHERE organization_id = $1 FOR UPDATE;

-- name: LimitTransactionTime :one
-- params: statement_timeout text, idle_timeout text
-- result: bool
-- Time limits (milliseconds) for each statement of the current database
-- transaction and for its idle time between statements, until it ends.
SELECT set_config('statement_timeout', $1, true) IS NOT NULL
   AND set_config('idle_in_transaction_session_timeout', $2, true) IS NOT NULL;

-- name: CreateCreditBalance :one
-- params: id text, user_id text, organization_id text?
-- result: UserCreditBalance
INSERT INTO user_credit_balances (id, user_id, organization_id)
VALUES ($1, $2, $3)
RETURNING {UserCreditBalance};

-- name: EnsureCreditBalance :one
-- params: id text, user_id text, organization_id text?
-- result: UserCreditBalance
INSERT INTO user_credit_balances (id, user_id, organization_id)
VALUES ($1, $2, $3)
ON CONFLICT (organization_id) DO UPDATE SET updated_at = now()
RETURNING {UserCreditBalance};

-- name: AddCredit :one
-- params: id text, amount numeric
-- result: UserCreditBalance
UPDATE user_credit_balances
   SET balance = balance + $2::numeric(24, 6),
       total_purchased = total_purchased + $2::numeric(24, 6),
       updated_at = now()
 WHERE id = $1
RETURNING {UserCreditBalance};

-- name: AddPurchasedCredit :one
-- params: id text, user_id text, organization_id text?, amount numeric
-- result: UserCreditBalance
-- A purchase's credit: the organisation's row is made when it has none, and
-- its balance and total purchased grow, in one statement that leaves the row
-- locked to the end of the transaction.
INSERT INTO user_credit_balances (id, user_id, organization_id, balance, total_purchased)
VALUES ($1, $2, $3, $4::numeric(24, 6), $4::numeric(24, 6))
ON CONFLICT (organization_id) DO UPDATE
   SET balance = user_credit_balances.balance + EXCLUDED.balance,
       total_purchased = user_credit_balances.total_purchased + EXCLUDED.total_purchased,
       updated_at = now()
RETURNING {UserCreditBalance};

-- name: GrantCreditAdmin :one
-- params: id text, amount numeric
-- result: UserCreditBalance
UPDATE user_credit_balances SET balance = balance + $2::numeric(24, 6), updated_at = now()
 WHERE id = $1
RETURNING {UserCreditBalance};

-- name: CreditTransfer :one
-- params: id text, amount numeric
-- result: UserCreditBalance
UPDATE user_credit_balances SET balance = balance + $2::numeric(24, 6), updated_at = now()
 WHERE id = $1
RETURNING {UserCreditBalance};

-- name: DebitCreditTransfer :one
-- params: id text, amount numeric
-- result: UserCreditBalance
-- Tests and subtracts in one statement: no row when the balance is short.
UPDATE user_credit_balances SET balance = balance - $2::numeric(24, 6), updated_at = now()
 WHERE id = $1 AND balance >= $2::numeric(24, 6)
RETURNING {UserCreditBalance};

-- name: DeductCredit :one
-- params: id text, amount numeric
-- result: UserCreditBalance
-- Never refuses a charge and never cuts it: a charge above the balance
-- (a provider that wrote past its limit) takes the balance below zero.
UPDATE user_credit_balances
   SET balance = balance - $2::numeric(24, 6),
       total_consumed = total_consumed + $2::numeric(24, 6),
       updated_at = now()
 WHERE id = $1
RETURNING {UserCreditBalance};
