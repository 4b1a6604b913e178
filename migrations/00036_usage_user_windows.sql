-- The top users of a metrics window added up every user's day rows of the
-- window's whole days on each view: with many users, most of a month's
-- rows of usage_user_days. The roll-up now also keeps, for each window the
-- page offers (7, 14 and 30 days, over its whole days up to the last day
-- rolled up), the 1,000 users who charged the most there and the most any
-- other user charged. A view adds the calls outside those days to the
-- leaders and to the few others whose own such calls could lift them past
-- the leaders (TopUsersByUsage); the tables keep their size whatever the
-- number of users.

-- migrate:up
-- A window kept: its whole days as the roll-up last summed them, and the
-- most credits a user who is not among its leaders charged over them (0
-- when there is no such user).
CREATE TABLE usage_user_windows (
  first_day    date    NOT NULL,
  last_day     date    NOT NULL,
  rest_credits numeric NOT NULL,
  PRIMARY KEY (first_day, last_day)
);

CREATE TABLE usage_user_window_leaders (
  first_day       date        NOT NULL,
  last_day        date        NOT NULL,
  user_id         varchar(30) NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  requests        bigint      NOT NULL,
  tokens_in       bigint      NOT NULL,
  tokens_out      bigint      NOT NULL,
  credits_charged numeric     NOT NULL,
  PRIMARY KEY (first_day, last_day, user_id),
  FOREIGN KEY (first_day, last_day) REFERENCES usage_user_windows ON DELETE CASCADE
);

-- The windows as of the day the daily tables are summed through, ranked
-- as the roll-up ranks them (with the marker row locked, no roll-up moves
-- under the sums).
CREATE TEMP TABLE usage_user_window_sums AS
SELECT w.first_day, r.rolled_through AS last_day, d.user_id, sum(d.requests)::bigint AS requests,
       sum(d.tokens_in)::bigint AS tokens_in, sum(d.tokens_out)::bigint AS tokens_out,
       sum(d.credits_charged) AS credits_charged,
       row_number() OVER (PARTITION BY w.first_day ORDER BY sum(d.credits_charged) DESC, d.user_id) AS place
  FROM (SELECT rolled_through FROM usage_rollup LIMIT 1 FOR UPDATE) r
 CROSS JOIN (SELECT (now() AT TIME ZONE 'UTC')::date + 1 - n AS first_day FROM unnest(ARRAY[7, 14, 30]) n) w
  JOIN usage_user_days d ON d.day >= w.first_day AND d.day <= r.rolled_through
 GROUP BY 1, 2, 3;
INSERT INTO usage_user_windows (first_day, last_day, rest_credits)
SELECT first_day, last_day, GREATEST(COALESCE(max(credits_charged) FILTER (WHERE place > 1000), 0), 0)
  FROM usage_user_window_sums
 GROUP BY 1, 2;
INSERT INTO usage_user_window_leaders
SELECT first_day, last_day, user_id, requests, tokens_in, tokens_out, credits_charged
  FROM usage_user_window_sums
 WHERE place <= 1000;
DROP TABLE usage_user_window_sums;

-- migrate:down
DROP TABLE IF EXISTS usage_user_window_leaders;
DROP TABLE IF EXISTS usage_user_windows;
