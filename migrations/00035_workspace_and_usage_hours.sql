-- Two things the pages read.
--
-- The workspace a user last chose: a sign-in returns to it (while the user
-- is still a member), so the key a user made in a team and the credit they
-- buy next land in the same workspace.
--
-- The platform's usage by UTC hour, summed by the same roll-up as the daily
-- tables: the daily charts are drawn in the display zone's days, which a
-- table of UTC days cannot give (every zone the settings offer is a whole
-- number of hours from UTC, so hours add up to any of their days). The
-- hours already rolled up are summed from the logs here.

-- migrate:up
CREATE TABLE user_workspaces (
  user_id         varchar(30)    NOT NULL PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
  organization_id varchar(30)    NOT NULL REFERENCES organizations (id) ON DELETE CASCADE,
  updated_at      timestamptz(3) NOT NULL DEFAULT now()
);

CREATE TABLE usage_hours (
  hour            timestamptz(0) NOT NULL PRIMARY KEY,
  requests        bigint         NOT NULL,
  tokens          bigint         NOT NULL,
  credits_charged numeric        NOT NULL
);
INSERT INTO usage_hours (hour, requests, tokens, credits_charged)
SELECT date_trunc('hour', u.created_at AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', count(*),
       sum(u.tokens_in::bigint + u.tokens_out::bigint), sum(u.credits_charged)
  FROM usage_logs u
 WHERE u.created_at < ((SELECT rolled_through FROM usage_rollup) + 1)::timestamp AT TIME ZONE 'UTC'
 GROUP BY 1;

-- migrate:down
DROP TABLE IF EXISTS usage_hours;
DROP TABLE IF EXISTS user_workspaces;
