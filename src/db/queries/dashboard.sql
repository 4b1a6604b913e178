-- The user dashboard's own reads.

-- name: ListServableModelsWithDetails :many
-- row: slug text, display_name text, icon text?, capabilities ModelCapability[]
-- The models that can be served now (active, with an active route to an
-- ACTIVE account), each with its icon and capabilities, in one read: the
-- quick start page lists them all on every view.
SELECT mo.slug, mo.display_name, d.icon,
       COALESCE(d.capabilities, '{}'::model_capability[]) AS capabilities
  FROM models mo
  LEFT JOIN model_details d ON d.model_id = mo.id
 WHERE mo.active
   AND EXISTS (SELECT 1
                 FROM ai_account_models am
                 JOIN ai_accounts a ON a.id = am.ai_account_id
                WHERE am.model_id = mo.id AND am.active AND a.status = 'ACTIVE')
 ORDER BY mo.slug;
