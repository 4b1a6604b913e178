-- The log of scheduled job runs, and the index behind the close-inactive
-- job's search for open users by last activity.

-- migrate:up
CREATE TABLE job_runs (
  id          varchar(30)    NOT NULL PRIMARY KEY,
  job_name    varchar(48)    NOT NULL,
  status      varchar(16)    NOT NULL,
  leader      varchar(120),
  affected    integer        NOT NULL DEFAULT 0,
  note        text,
  error       text,
  started_at  timestamptz(3) NOT NULL,
  finished_at timestamptz(3) NOT NULL,
  duration_ms integer        NOT NULL
);
CREATE INDEX job_runs_name_started_idx ON job_runs (job_name, started_at DESC);
CREATE INDEX job_runs_started_idx ON job_runs (started_at);

CREATE INDEX users_inactive_open_idx ON users (last_activity_at) WHERE closed_at IS NULL;

-- migrate:down
DROP INDEX IF EXISTS users_inactive_open_idx;
DROP TABLE IF EXISTS job_runs;
