-- What a database seeded for development keeps that a production server
-- must not start with: development users who can sign in with a password,
-- and the starter upstream accounts on loopback that are still active.

-- name: ListUsersWithPasswordByEmail :many
-- params: emails text[]
-- row: id text, email text
-- The addresses are given in lower case; stored ones match in any case.
SELECT id, email::text FROM users
 WHERE lower(email) = ANY($1::text[]) AND password_hash IS NOT NULL AND password_hash <> ''
 ORDER BY lower(email);

-- name: ListActiveAccountsByBaseURL :many
-- params: base_urls text[]
-- row: id text, name text, base_url text
SELECT id, name::text, base_url::text FROM ai_accounts
 WHERE status = 'ACTIVE' AND base_url = ANY($1::text[])
 ORDER BY name, id;
