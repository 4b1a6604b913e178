-- Links of catalog models to the models of the market price source.
--
-- Adding an enum value cannot share a transaction with statements that may
-- use it, so this file runs without one. IF NOT EXISTS lets a run that
-- failed after adding the value be repeated.

-- migrate:no-transaction

-- migrate:up
ALTER TYPE rate_change_source ADD VALUE IF NOT EXISTS 'MARKET';

CREATE TABLE model_market_links (
  model_id              varchar(30)    NOT NULL PRIMARY KEY REFERENCES models (id) ON DELETE CASCADE,
  market_id             varchar(200),
  match_state           varchar(16)    NOT NULL DEFAULT 'UNMATCHED'
                        CONSTRAINT model_market_links_state_check
                        CHECK (match_state IN ('MATCHED', 'MANUAL', 'AMBIGUOUS', 'UNMATCHED')),
  markup_percent        numeric(6, 2),
  market_rate_in        numeric(18, 6),
  market_rate_out       numeric(18, 6),
  market_rate_per_image numeric(18, 6),
  fetched_at            timestamptz(3),
  created_at            timestamptz(3) NOT NULL DEFAULT now(),
  updated_at            timestamptz(3) NOT NULL DEFAULT now()
);

-- migrate:down
-- An enum value cannot be removed; MARKET stays in rate_change_source.
DROP TABLE IF EXISTS model_market_links;
