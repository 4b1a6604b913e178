-- The model list shows each model's tokens over all its usage. Summing
-- every usage row on each view grows with the years; closed days are
-- summed once into model_token_days instead, and a view adds only the
-- rows after the last day rolled up (the two most recent days). The days
-- are rolled up by the reader the first time it runs on a new day, so no
-- job has to exist for the figure to stay exact.

-- migrate:up
CREATE TABLE model_token_days (
  model_id varchar(30) NOT NULL,
  day      date        NOT NULL,
  tokens   bigint      NOT NULL,
  PRIMARY KEY (model_id, day)
);
-- One row: the last day summed into model_token_days.
CREATE TABLE model_token_rollup (
  rolled_through date NOT NULL
);
INSERT INTO model_token_rollup (rolled_through) VALUES (current_date - 2);
INSERT INTO model_token_days (model_id, day, tokens)
SELECT model_id, created_at::date, sum(tokens_in::bigint + tokens_out::bigint)
  FROM usage_logs
 WHERE created_at < (current_date - 1)::timestamptz
 GROUP BY 1, 2;

-- migrate:down
DROP TABLE IF EXISTS model_token_rollup;
DROP TABLE IF EXISTS model_token_days;
