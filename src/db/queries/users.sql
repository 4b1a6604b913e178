-- Users: lookups, provisioning, profile and admin changes. Searches match
-- with ILIKE, so % and _ in a search text act as wildcards. A missing name
-- matches no search: a text that matches the empty name (only "%"s)
-- matches every e-mail address anyway.

-- name: GetUserByID :one
-- params: id text
-- result: User
SELECT {User} FROM users WHERE id = $1;

-- name: GetSessionUser :one
-- params: id text, session_id text
-- result: User
-- The user of a session cookie, unless that session was signed out: one
-- read judges both.
SELECT {User} FROM users
 WHERE id = $1 AND NOT EXISTS (SELECT 1 FROM ended_sessions WHERE ended_sessions.id = $2);

-- name: EndSession :exec
-- params: id text, expires_at timestamptz
-- Kept until the session's cookie expires; the ends nobody can show any
-- more go at the same time.
WITH expired AS (DELETE FROM ended_sessions WHERE expires_at < now())
INSERT INTO ended_sessions (id, expires_at) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING;

-- name: GetUserByEmail :one
-- params: email text
-- result: User
SELECT {User} FROM users WHERE lower(email) = lower($1::text);

-- name: GetUserByClerkID :one
-- params: clerk_id text?
-- result: User
SELECT {User} FROM users WHERE clerk_id = $1;

-- name: CreateUser :one
-- params: id text, clerk_id text?, email text, name text?, image_url text?, role Role, password_hash text?
-- result: User
INSERT INTO users (id, clerk_id, email, name, image_url, role, password_hash)
VALUES ($1, $2, $3, $4, $5, $6, $7)
RETURNING {User};

-- name: UpdateUserProfile :one
-- params: id text, name text?, image_url text?
-- result: User
UPDATE users SET name = $2, image_url = $3, updated_at = now()
 WHERE id = $1
RETURNING {User};

-- name: SetUserRateLimitOverride :one
-- params: id text, rate_limit_override int32?
-- result: User
UPDATE users SET rate_limit_override = $2, updated_at = now()
 WHERE id = $1
RETURNING {User};

-- name: SetUserRole :exec
-- params: id text, role Role
UPDATE users SET role = $2, updated_at = now() WHERE id = $1;

-- name: SetUserDisabledAt :exec
-- params: id text, disabled_at timestamptz?
UPDATE users SET disabled_at = $2, updated_at = now() WHERE id = $1;

-- The administrator actions on a user. Demoting or disabling the last
-- active administrator would lock every administrator out, so those
-- statements leave that user unchanged (no row); the active administrators
-- are locked first, so two such actions at once cannot both pass.

-- name: SetUserRoleKeepingAdmin :one
-- params: id text, role Role
-- result: User
WITH admins AS (
  SELECT id FROM users
   WHERE role = 'ADMIN' AND disabled_at IS NULL AND closed_at IS NULL
   ORDER BY id
     FOR UPDATE
)
UPDATE users SET role = $2::role, updated_at = now()
 WHERE id = $1
   AND ($2::role = 'ADMIN' OR id NOT IN (SELECT id FROM admins) OR (SELECT count(*) FROM admins) > 1)
RETURNING {User};

-- name: DisableUserKeepingAdmin :one
-- params: id text
-- result: User
WITH admins AS (
  SELECT id FROM users
   WHERE role = 'ADMIN' AND disabled_at IS NULL AND closed_at IS NULL
   ORDER BY id
     FOR UPDATE
)
UPDATE users SET disabled_at = now(), updated_at = now()
 WHERE id = $1
   AND (id NOT IN (SELECT id FROM admins) OR (SELECT count(*) FROM admins) > 1)
RETURNING {User};

-- name: EnableUser :one
-- params: id text
-- result: User
-- A closed account stays closed (no row): enabling clears only the
-- disabling time, which would leave it closed while reading as done.
UPDATE users SET disabled_at = NULL, updated_at = now()
 WHERE id = $1 AND closed_at IS NULL
RETURNING {User};

-- name: SetUserClerkID :exec
-- params: id text, clerk_id text?
UPDATE users SET clerk_id = $2, updated_at = now() WHERE id = $1;

-- name: EndUserSessions :exec
-- params: id text
UPDATE users SET session_generation = session_generation + 1, updated_at = now() WHERE id = $1;

-- name: SetUserPasswordAtGeneration :execrows
-- params: id text, password_hash text?, session_generation int32
-- Only while nothing has ended the user's sessions since the reset link was
-- made: a used link, a new password or a disable voids the others.
UPDATE users SET password_hash = $2, updated_at = now() WHERE id = $1 AND session_generation = $3;

-- name: SetUserPassword :exec
-- params: id text, password_hash text?
UPDATE users SET password_hash = $2, updated_at = now() WHERE id = $1;

-- name: CountUsers :one
-- result: int64
SELECT count(*) FROM users;

-- name: CountActiveUsers :one
-- result: int64
SELECT count(*) FROM users WHERE disabled_at IS NULL AND closed_at IS NULL;

-- name: CountUsersFiltered :one
-- params: search text?
-- result: int64
SELECT count(*)
  FROM users
 WHERE $1::text IS NULL OR $1::text = ''
    OR email ILIKE '%' || $1::text || '%'
    OR name ILIKE '%' || $1::text || '%';

-- name: ListUsersFiltered :many
-- params: limit int32, offset int32, search text?
-- result: User
SELECT {User}
  FROM users
 WHERE $3::text IS NULL OR $3::text = ''
    OR email ILIKE '%' || $3::text || '%'
    OR name ILIKE '%' || $3::text || '%'
 ORDER BY created_at DESC
 LIMIT $1 OFFSET $2;
