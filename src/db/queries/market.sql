-- Links of catalog models to the market price source. The served rates stay
-- in models; nothing on the request path reads these links.

-- name: GetModelMarketLink :one
-- params: model_id text
-- result: ModelMarketLink
SELECT {ModelMarketLink} FROM model_market_links WHERE model_id = $1;

-- name: ListModelMarketLinks :many
-- result: ModelMarketLink
SELECT {ModelMarketLink} FROM model_market_links;

-- name: ListModelsForMarket :many
-- row: id text, slug text, display_name text, vendor text, active bool, rate_in numeric, rate_out numeric
-- row: rate_per_image numeric
SELECT id, slug, display_name, vendor, active, rate_in, rate_out, rate_per_image
  FROM models
 ORDER BY vendor, display_name;

-- name: UpsertModelMarketLink :one
-- params: model_id text, market_id text?, match_state text, markup_percent numeric?
-- params: market_rate_in numeric?, market_rate_out numeric?, market_rate_per_image numeric?, fetched_at timestamptz?
-- result: ModelMarketLink
-- A NULL markup keeps the stored one; clearing it takes SetModelMarketMarkup.
INSERT INTO model_market_links (model_id, market_id, match_state, markup_percent,
                                market_rate_in, market_rate_out, market_rate_per_image, fetched_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
ON CONFLICT (model_id) DO UPDATE
   SET market_id = EXCLUDED.market_id,
       match_state = EXCLUDED.match_state,
       markup_percent = COALESCE(EXCLUDED.markup_percent, model_market_links.markup_percent),
       market_rate_in = EXCLUDED.market_rate_in,
       market_rate_out = EXCLUDED.market_rate_out,
       market_rate_per_image = EXCLUDED.market_rate_per_image,
       fetched_at = EXCLUDED.fetched_at,
       updated_at = now()
RETURNING {ModelMarketLink};

-- name: UpdateModelMarketSelection :one
-- params: model_id text, market_id text?, match_state text
-- params: market_rate_in numeric?, market_rate_out numeric?, market_rate_per_image numeric?, fetched_at timestamptz?
-- result: ModelMarketLink
UPDATE model_market_links
   SET market_id = $2, match_state = $3, market_rate_in = $4, market_rate_out = $5,
       market_rate_per_image = $6, fetched_at = $7, updated_at = now()
 WHERE model_id = $1
RETURNING {ModelMarketLink};

-- name: SetModelMarketMarkup :one
-- params: model_id text, markup_percent numeric?
-- result: ModelMarketLink
UPDATE model_market_links SET markup_percent = $2, updated_at = now()
 WHERE model_id = $1
RETURNING {ModelMarketLink};
