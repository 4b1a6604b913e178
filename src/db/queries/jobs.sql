-- The activity stamp of signed-in users, and the steps of closing users
-- who have been inactive for a long time.

-- name: TouchUserActivityThrottled :execrows
-- params: id text, threshold timestamptz
UPDATE users SET last_activity_at = now() WHERE id = $1 AND last_activity_at < $2;

-- name: ListInactiveUsers :many
-- params: cutoff timestamptz, limit int32
-- result: User
SELECT {User}
  FROM users
 WHERE closed_at IS NULL AND last_activity_at < $1
 ORDER BY last_activity_at ASC
 LIMIT $2;

-- name: CloseUserIfInactive :one
-- params: id text
-- result: User
-- The last active administrator stays open (no row): closing them would
-- lock every administrator out. The active administrators are locked
-- first, so two closings at once cannot both pass.
WITH admins AS (
  SELECT id FROM users
   WHERE role = 'ADMIN' AND disabled_at IS NULL AND closed_at IS NULL
   ORDER BY id
     FOR UPDATE
)
UPDATE users SET closed_at = now(), updated_at = now()
 WHERE id = $1 AND closed_at IS NULL
   AND (id NOT IN (SELECT id FROM admins) OR (SELECT count(*) FROM admins) > 1)
RETURNING {User};

-- name: RevokeApiKeysByUser :execrows
-- params: user_id text
UPDATE api_keys SET revoked_at = now(), updated_at = now()
 WHERE user_id = $1 AND revoked_at IS NULL;

-- name: ForfeitPersonalCredit :many
-- params: user_id text
-- row: organization_id text, forfeited numeric
-- Only the balance of the user's own personal workspace: a shared
-- workspace's balance belongs to its other members as well, even when the
-- closed user's action once created its row. Gives each balance set to 0
-- with the amount it held.
WITH held AS (
  SELECT b.id, b.organization_id, b.balance
    FROM user_credit_balances b
    JOIN organizations o ON o.id = b.organization_id
   WHERE o.type = 'PERSONAL' AND o.owner_id = $1 AND b.balance > 0
     FOR UPDATE OF b
)
UPDATE user_credit_balances b SET balance = 0, updated_at = now()
  FROM held
 WHERE b.id = held.id
RETURNING held.organization_id::text, held.balance AS forfeited;
