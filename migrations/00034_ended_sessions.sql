-- Sessions live in signed cookies; a session that was signed out is
-- refused wherever a copy of its cookie turns up. Its end was kept only in
-- Redis, so while Redis did not answer no session could be judged and the
-- whole site signed everyone out. It is kept here instead, where the
-- session's user is read on every request anyway, for as long as the
-- cookie could still be shown.

-- migrate:up
CREATE TABLE ended_sessions (
  id          text        PRIMARY KEY,
  expires_at  timestamptz NOT NULL
);
CREATE INDEX ended_sessions_expires_at_idx ON ended_sessions (expires_at);

-- migrate:down
DROP TABLE IF EXISTS ended_sessions;
