-- The catalog's revision: one row whose value changes in every transaction
-- that writes what the public catalog shows (models, their details, routes,
-- and the accounts' existence and status). Pages built from the catalog are
-- kept under the revision they were read at and rebuilt once it moves, so
-- every writer is seen at once, whichever code path it takes (the consoles,
-- the seed command, the pool disabling an account, a hand-written query).
--
-- The value is the writing transaction's id, so it never comes back.
-- Statement triggers keep a bulk change to one write of the row; the
-- accounts' counters and circuit columns, written by the gateway all day,
-- do not touch it. Without the row (a table emptied by hand) nothing is
-- kept: readers then build every page afresh.

-- migrate:up
CREATE TABLE catalog_revision (
  id       smallint NOT NULL PRIMARY KEY DEFAULT 1 CHECK (id = 1),
  revision bigint   NOT NULL
);
INSERT INTO catalog_revision (id, revision) VALUES (1, pg_current_xact_id()::text::bigint);

CREATE FUNCTION bump_catalog_revision() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE catalog_revision SET revision = pg_current_xact_id()::text::bigint WHERE id = 1;
  RETURN NULL;
END
$$;

CREATE TRIGGER models_catalog_revision
  AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON models
  FOR EACH STATEMENT EXECUTE FUNCTION bump_catalog_revision();
CREATE TRIGGER model_details_catalog_revision
  AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON model_details
  FOR EACH STATEMENT EXECUTE FUNCTION bump_catalog_revision();
CREATE TRIGGER ai_account_models_catalog_revision
  AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON ai_account_models
  FOR EACH STATEMENT EXECUTE FUNCTION bump_catalog_revision();
CREATE TRIGGER ai_accounts_catalog_revision
  AFTER INSERT OR UPDATE OF status OR DELETE OR TRUNCATE ON ai_accounts
  FOR EACH STATEMENT EXECUTE FUNCTION bump_catalog_revision();

-- migrate:down
DROP TRIGGER IF EXISTS ai_accounts_catalog_revision ON ai_accounts;
DROP TRIGGER IF EXISTS ai_account_models_catalog_revision ON ai_account_models;
DROP TRIGGER IF EXISTS model_details_catalog_revision ON model_details;
DROP TRIGGER IF EXISTS models_catalog_revision ON models;
DROP FUNCTION IF EXISTS bump_catalog_revision();
DROP TABLE IF EXISTS catalog_revision;
