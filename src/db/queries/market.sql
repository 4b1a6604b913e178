-- Links of catalog models to the market price source. The served rates stay
-- in models; nothing on the request path reads these links.

-- name: GetModelMarketLink :one
-- params: model_id text
-- result: ModelMarketLink
SELECT {ModelMarketLink} FROM model_market_links WHERE model_id = $1;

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

-- name: ListMarketMatchInputs :many
-- row: id text, slug text, vendor text, match_state text?, market_id text?
-- What a refresh matches: every model with the link it has, if any.
SELECT m.id, m.slug, m.vendor, l.match_state, l.market_id
  FROM models m
  LEFT JOIN model_market_links l ON l.model_id = m.id
 ORDER BY m.vendor, m.display_name, m.id;

-- name: UpsertModelMarketLinks :exec
-- params: model_ids text[], market_ids text[], match_states text[], rates_in text[], rates_out text[]
-- params: fetched_at timestamptz
-- Every link of one refresh in one statement. An empty market id or rate
-- text stands for NULL; the stored markup stays; a model deleted meanwhile
-- gets no link.
INSERT INTO model_market_links (model_id, market_id, match_state, market_rate_in, market_rate_out,
                                market_rate_per_image, fetched_at)
SELECT v.model_id, NULLIF(v.market_id, ''), v.match_state, NULLIF(v.rate_in, '')::numeric,
       NULLIF(v.rate_out, '')::numeric, NULL, $6
  FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[])
       AS v(model_id, market_id, match_state, rate_in, rate_out)
  JOIN models m ON m.id = v.model_id
ON CONFLICT (model_id) DO UPDATE
   SET market_id = EXCLUDED.market_id,
       match_state = EXCLUDED.match_state,
       market_rate_in = EXCLUDED.market_rate_in,
       market_rate_out = EXCLUDED.market_rate_out,
       market_rate_per_image = EXCLUDED.market_rate_per_image,
       fetched_at = EXCLUDED.fetched_at,
       updated_at = now();

-- name: MarketFigures :one
-- params: global_markup numeric
-- row: models int64, matched int64, changed int64
-- The market page's figures over the whole catalog: models, models with a
-- market price, and those whose marked-up market rates differ from their
-- rates. A target is round(rate * (100 + markup) / 100, 6), the markup the
-- link's own or else the global one; multiplying by 0.01 keeps it exact.
-- Without a market image price the image rate is its own target.
SELECT count(*) AS models,
       count(*) FILTER (WHERE matched) AS matched,
       count(*) FILTER (WHERE matched AND (
         round(market_rate_in * (100 + markup) * 0.01, 6) <> rate_in
         OR round(market_rate_out * (100 + markup) * 0.01, 6) <> rate_out
         OR round(COALESCE(market_rate_per_image * (100 + markup) * 0.01, rate_per_image), 6) <> rate_per_image
       )) AS changed
  FROM (SELECT m.rate_in, m.rate_out, m.rate_per_image,
               l.market_rate_in, l.market_rate_out, l.market_rate_per_image,
               COALESCE(l.markup_percent, $1::numeric) AS markup,
               COALESCE(l.market_id, '') <> '' AND l.market_rate_in IS NOT NULL
                 AND l.market_rate_out IS NOT NULL AS matched
          FROM models m
          LEFT JOIN model_market_links l ON l.model_id = m.id) AS r;

-- name: CountMarketRows :one
-- params: search text
-- result: int64
SELECT count(*)
  FROM models m
  LEFT JOIN model_market_links l ON l.model_id = m.id
 WHERE $1::text = '' OR m.slug ILIKE like_contains($1) OR m.display_name ILIKE like_contains($1)
    OR m.vendor ILIKE like_contains($1) OR COALESCE(l.market_id, '') ILIKE like_contains($1);

-- name: ListMarketRows :many
-- params: search text, offset int32, limit int32
-- row: id text, slug text, display_name text, vendor text, active bool, rate_in numeric, rate_out numeric
-- row: rate_per_image numeric, market_id text?, match_state text?, markup_percent numeric?
-- row: market_rate_in numeric?, market_rate_out numeric?, market_rate_per_image numeric?
-- One page of models with their links, in catalog order (vendor, display
-- name); the search matches slug, display name, vendor or market id.
SELECT m.id, m.slug, m.display_name, m.vendor, m.active, m.rate_in, m.rate_out, m.rate_per_image,
       l.market_id, l.match_state, l.markup_percent, l.market_rate_in, l.market_rate_out,
       l.market_rate_per_image
  FROM models m
  LEFT JOIN model_market_links l ON l.model_id = m.id
 WHERE $1::text = '' OR m.slug ILIKE like_contains($1) OR m.display_name ILIKE like_contains($1)
    OR m.vendor ILIKE like_contains($1) OR COALESCE(l.market_id, '') ILIKE like_contains($1)
 ORDER BY m.vendor, m.display_name, m.id
 LIMIT $3 OFFSET $2;

-- name: GetMarketRow :one
-- params: id text
-- row: id text, slug text, display_name text, vendor text, active bool, rate_in numeric, rate_out numeric
-- row: rate_per_image numeric, market_id text?, match_state text?, markup_percent numeric?
-- row: market_rate_in numeric?, market_rate_out numeric?, market_rate_per_image numeric?
SELECT m.id, m.slug, m.display_name, m.vendor, m.active, m.rate_in, m.rate_out, m.rate_per_image,
       l.market_id, l.match_state, l.markup_percent, l.market_rate_in, l.market_rate_out,
       l.market_rate_per_image
  FROM models m
  LEFT JOIN model_market_links l ON l.model_id = m.id
 WHERE m.id = $1;

-- name: ListLinkedMarketIDs :many
-- result: text?
-- Every market id some model links to (none is NULL or empty).
SELECT DISTINCT market_id FROM model_market_links WHERE market_id <> '';
