-- Catalog models, their details and the history of their rates, and the
-- public catalog. A search matches the typed text literally (like_contains).

-- name: CountModels :one
-- result: int64
SELECT count(*) FROM models;

-- name: CountActiveModels :one
-- result: int64
SELECT count(*) FROM models WHERE active = true;

-- name: CountSearchModels :one
-- params: search text
-- result: int64
SELECT count(*)
  FROM models
 WHERE $1::text = '' OR slug ILIKE like_contains($1) OR display_name ILIKE like_contains($1);

-- name: CountMappingsByModel :one
-- params: model_id text
-- result: int64
SELECT count(*) FROM ai_account_models WHERE model_id = $1;

-- name: SearchModels :many
-- params: search text, offset int32, limit int32
-- result: Model
SELECT {Model}
  FROM models
 WHERE $1::text = '' OR slug ILIKE like_contains($1) OR display_name ILIKE like_contains($1)
 ORDER BY active DESC, display_name
 LIMIT $3 OFFSET $2;

-- name: ListModels :many
-- result: Model
SELECT {Model} FROM models ORDER BY display_name;

-- name: ListModelOutputLimits :many
-- row: model_id text, max_output_tokens int32?
-- The output limit of every model whose details name one.
SELECT model_id, max_output_tokens FROM model_details WHERE max_output_tokens IS NOT NULL;

-- name: GetModelByID :one
-- params: id text
-- result: Model
SELECT {Model} FROM models WHERE id = $1;

-- name: LockModelByID :one
-- params: id text
-- result: Model
-- The model as it stands, held until the transaction ends: a change that
-- writes some of its columns from what it read must not undo another's.
SELECT {Model} FROM models WHERE id = $1 FOR UPDATE;

-- name: SetModelActive :one
-- params: id text, active bool
-- result: Model
-- Only the switch: a rate saved at the same moment stays.
UPDATE models SET active = $2, updated_at = now() WHERE id = $1 RETURNING {Model};

-- name: GetModelBySlug :one
-- params: slug text
-- result: Model
SELECT {Model} FROM models WHERE slug = $1;

-- name: CreateModel :one
-- params: id text, slug text, display_name text, description text?, vendor text, active bool
-- params: rate_in numeric, rate_out numeric, rate_per_image numeric
-- result: Model
INSERT INTO models (id, slug, display_name, description, vendor, active, rate_in, rate_out, rate_per_image)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
RETURNING {Model};

-- name: UpdateModel :one
-- params: id text, slug text, display_name text, description text?, vendor text, active bool
-- params: rate_in numeric, rate_out numeric, rate_per_image numeric
-- result: Model
UPDATE models
   SET slug = $2, display_name = $3, description = $4, vendor = $5, active = $6,
       rate_in = $7, rate_out = $8, rate_per_image = $9, updated_at = now()
 WHERE id = $1
RETURNING {Model};

-- name: UpdateModelRate :one
-- params: id text, rate_in numeric, rate_out numeric, rate_per_image numeric
-- result: Model
UPDATE models SET rate_in = $2, rate_out = $3, rate_per_image = $4, updated_at = now()
 WHERE id = $1
RETURNING {Model};

-- name: LockModelRates :many
-- params: ids text[]
-- row: id text, rate_in numeric, rate_out numeric, rate_per_image numeric
-- The rates as they stand, held until the transaction ends, so that what a
-- batch of rate changes reports as "before" is what it replaced.
SELECT id, rate_in, rate_out, rate_per_image
  FROM models
 WHERE id = ANY($1::text[])
 ORDER BY id
   FOR UPDATE;

-- name: UpdateModelRates :execrows
-- params: ids text[], rates_in text[], rates_out text[], rates_per_image text[]
-- Several models' three rates in one statement; the rates travel as
-- decimal texts, one per id at the same position.
UPDATE models m
   SET rate_in = v.rate_in::numeric, rate_out = v.rate_out::numeric,
       rate_per_image = v.rate_per_image::numeric, updated_at = now()
  FROM unnest($1::text[], $2::text[], $3::text[], $4::text[]) AS v(id, rate_in, rate_out, rate_per_image)
 WHERE m.id = v.id;

-- name: DeleteModel :exec
-- params: id text
DELETE FROM models WHERE id = $1;

-- name: InsertModelRateHistory :exec
-- params: id text, model_id text, rate_in numeric, rate_out numeric, rate_per_image numeric
-- params: source RateChangeSource, changed_by text?
INSERT INTO model_rate_history (id, model_id, rate_in, rate_out, rate_per_image, source, changed_by)
VALUES ($1, $2, $3, $4, $5, $6, $7);

-- name: InsertModelRateHistories :exec
-- params: ids text[], model_ids text[], source RateChangeSource, changed_by text?
-- One history row per model with the rates it holds now (in the writing
-- transaction: the rates just written).
INSERT INTO model_rate_history (id, model_id, rate_in, rate_out, rate_per_image, source, changed_by)
SELECT v.id, m.id, m.rate_in, m.rate_out, m.rate_per_image, $3, $4
  FROM unnest($1::text[], $2::text[]) AS v(id, model_id)
  JOIN models m ON m.id = v.model_id;

-- name: ListModelRateHistory :many
-- params: model_id text, limit int32
-- result: ModelRateHistory
SELECT {ModelRateHistory}
  FROM model_rate_history
 WHERE model_id = $1
 ORDER BY effective_at DESC
 LIMIT $2;

-- name: GetModelDetail :one
-- params: model_id text
-- result: ModelDetail
SELECT {ModelDetail} FROM model_details WHERE model_id = $1;

-- name: UpsertModelDetail :one
-- params: id text, model_id text, context_window int32?, max_output_tokens int32?, parameter_count numeric?
-- params: license text?, knowledge_cutoff date?, release_date date?, documentation_url text?, icon text?
-- params: capabilities ModelCapability[]
-- result: ModelDetail
INSERT INTO model_details (id, model_id, context_window, max_output_tokens, parameter_count, license,
                           knowledge_cutoff, release_date, documentation_url, icon, capabilities)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)
ON CONFLICT (model_id) DO UPDATE
   SET context_window = EXCLUDED.context_window,
       max_output_tokens = EXCLUDED.max_output_tokens,
       parameter_count = EXCLUDED.parameter_count,
       license = EXCLUDED.license,
       knowledge_cutoff = EXCLUDED.knowledge_cutoff,
       release_date = EXCLUDED.release_date,
       documentation_url = EXCLUDED.documentation_url,
       icon = EXCLUDED.icon,
       capabilities = EXCLUDED.capabilities,
       updated_at = now()
RETURNING {ModelDetail};

-- name: ListPublicCatalog :many
-- params: slug text
-- row: id text, slug text, display_name text, description text?, vendor text, active bool, rate_in numeric
-- row: rate_out numeric, rate_per_image numeric, created_at timestamptz, icon text?, capabilities ModelCapability[]
-- row: context_window int32?, max_output_tokens int32?, parameter_count numeric?, license text?
-- row: knowledge_cutoff date?, release_date date?, documentation_url text?, servable bool
-- row: detail_unreadable bool
-- A model is servable when an active route of it runs on an ACTIVE account;
-- its own active flag and the circuit state play no part. The rates shown
-- are the highest any such route bills (its own rate, else the model's),
-- so a call never costs more per token than the catalog says; a model
-- without such a route shows its own rates.
SELECT m.id, m.slug, m.display_name, m.description, m.vendor, m.active,
       COALESCE(r.rate_in, m.rate_in) AS rate_in,
       COALESCE(r.rate_out, m.rate_out) AS rate_out,
       COALESCE(r.rate_per_image, m.rate_per_image) AS rate_per_image,
       m.created_at,
       d.icon,
       COALESCE(d.capabilities, '{}'::model_capability[]) AS capabilities,
       d.context_window, d.max_output_tokens, d.parameter_count, d.license,
       CASE WHEN d.knowledge_cutoff BETWEEN DATE '1900-01-01' AND DATE '2999-12-31' THEN d.knowledge_cutoff END
         AS knowledge_cutoff,
       CASE WHEN d.release_date BETWEEN DATE '1900-01-01' AND DATE '2999-12-31' THEN d.release_date END
         AS release_date,
       d.documentation_url,
       EXISTS (SELECT 1
                 FROM ai_account_models am
                 JOIN ai_accounts a ON a.id = am.ai_account_id
                WHERE am.model_id = m.id AND am.active AND a.status = 'ACTIVE') AS servable,
       -- A date stored before the console checked ranges is left out of
       -- the row (and the row reported), never the row out of the list.
       COALESCE(d.knowledge_cutoff NOT BETWEEN DATE '1900-01-01' AND DATE '2999-12-31'
                OR d.release_date NOT BETWEEN DATE '1900-01-01' AND DATE '2999-12-31', false) AS detail_unreadable
  FROM models m
  LEFT JOIN model_details d ON d.model_id = m.id
  LEFT JOIN LATERAL (
        SELECT max(COALESCE(am.rate_in, m.rate_in)) AS rate_in,
               max(COALESCE(am.rate_out, m.rate_out)) AS rate_out,
               max(COALESCE(am.rate_per_image, m.rate_per_image)) AS rate_per_image
          FROM ai_account_models am
          JOIN ai_accounts a ON a.id = am.ai_account_id
         WHERE am.model_id = m.id AND am.active AND a.status = 'ACTIVE') r ON true
 WHERE $1::text = '' OR m.slug = $1::text
 ORDER BY m.active DESC, m.display_name;

-- name: ListServableModelSlugs :many
-- params: limit int32
-- result: text
-- The first `limit` models the public catalog shows as ready (active, with
-- an active route on an ACTIVE account), in the catalog's order.
SELECT m.slug
  FROM models m
 WHERE m.active
   AND EXISTS (SELECT 1
                 FROM ai_account_models am
                 JOIN ai_accounts a ON a.id = am.ai_account_id
                WHERE am.model_id = m.id AND am.active AND a.status = 'ACTIVE')
 ORDER BY m.display_name
 LIMIT $1;
