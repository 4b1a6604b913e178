-- The log of scheduled job runs written by the cron runner.

-- name: InsertJobRun :one
-- params: id text, job_name text, status text, leader text?, affected int32, note text?, error text?
-- params: started_at timestamptz, finished_at timestamptz, duration_ms int32
-- result: JobRun
INSERT INTO job_runs (id, job_name, status, leader, affected, note, error, started_at, finished_at, duration_ms)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
RETURNING {JobRun};

-- name: PruneJobRuns :execrows
-- params: cutoff timestamptz
DELETE FROM job_runs WHERE started_at < $1;
