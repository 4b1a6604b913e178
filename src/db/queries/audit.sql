-- The admin audit trail. Filters: an action or target type given must match
-- exactly; a search must occur (ILIKE) in the action, target type, target id
-- or reason.

-- name: InsertAdminAuditLog :one
-- params: id text, admin_id text?, action text, target_type text, target_id text?, reason text?
-- params: before jsonb?, after jsonb?, ip_address text?, user_agent text?
-- result: AdminAuditLog
INSERT INTO admin_audit_logs (id, admin_id, action, target_type, target_id, reason, before, after, ip_address, user_agent)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
RETURNING {AdminAuditLog};

-- name: CountAdminAuditLogsFiltered :one
-- params: action text?, target_type text?, search text?
-- result: int64
SELECT count(*)
  FROM admin_audit_logs
 WHERE ($1::text IS NULL OR action = $1::text)
   AND ($2::text IS NULL OR target_type = $2::text)
   AND ($3::text IS NULL OR $3::text = ''
        OR action ILIKE '%' || $3::text || '%'
        OR target_type ILIKE '%' || $3::text || '%'
        OR COALESCE(target_id, '') ILIKE '%' || $3::text || '%'
        OR COALESCE(reason, '') ILIKE '%' || $3::text || '%');

-- name: ListAdminAuditLogsFiltered :many
-- params: limit int32, offset int32, action text?, target_type text?, search text?
-- result: AdminAuditLog
SELECT {AdminAuditLog}
  FROM admin_audit_logs
 WHERE ($3::text IS NULL OR action = $3::text)
   AND ($4::text IS NULL OR target_type = $4::text)
   AND ($5::text IS NULL OR $5::text = ''
        OR action ILIKE '%' || $5::text || '%'
        OR target_type ILIKE '%' || $5::text || '%'
        OR COALESCE(target_id, '') ILIKE '%' || $5::text || '%'
        OR COALESCE(reason, '') ILIKE '%' || $5::text || '%')
 ORDER BY created_at DESC
 LIMIT $1 OFFSET $2;

-- name: ListAuditActionCounts :many
-- row: action text, count int64
SELECT action, count(*) AS count
  FROM admin_audit_logs
 GROUP BY action
 ORDER BY count DESC, action;

-- name: ListAuditTargetTypes :many
-- result: text
SELECT DISTINCT target_type FROM admin_audit_logs ORDER BY target_type;
