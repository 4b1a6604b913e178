-- The admin audit trail. Filters: an action or target type given must match
-- exactly; a search must occur (ILIKE) in the action, target type, target
-- id, reason or client address. The search text is a pattern fragment, so
-- % and _ in it act as wildcards. A missing target id, reason or address
-- matches no search: a fragment that matches the empty text (only "%"s)
-- matches every action anyway.
--
-- The whole log's entries per action and target type come from
-- admin_audit_log_counts, which the log's triggers keep.
--
-- The lists run newest first by (time, id). A page continues from the
-- entry next to it (the cursor: that entry's time and id) rather than
-- counting off the entries before it; the offset serves a page asked for
-- by number, counted from whichever end is nearer.

-- name: InsertAdminAuditLog :one
-- params: id text, admin_id text?, action text, target_type text, target_id text?, reason text?
-- params: before jsonb?, after jsonb?, ip_address text?, user_agent text?, admin_email text?
-- result: AdminAuditLog
INSERT INTO admin_audit_logs (id, admin_id, action, target_type, target_id, reason, before, after, ip_address, user_agent,
                              admin_email)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)
RETURNING {AdminAuditLog};

-- name: CountAdminAuditLogsFiltered :one
-- params: action text?, target_type text?, search text?, cap int32?
-- result: int64
-- Without a search the entry counts answer; only a search counts entries,
-- and only up to cap (all without one): a common word would otherwise be
-- counted through the whole log on every page of it.
SELECT CASE
         WHEN $3::text IS NULL OR $3::text = '' THEN
           (SELECT COALESCE(sum(entries), 0)::bigint
              FROM admin_audit_log_counts
             WHERE ($1::text IS NULL OR action = $1::text)
               AND ($2::text IS NULL OR target_type = $2::text))
         ELSE
           (SELECT count(*)
              FROM (SELECT 1
                      FROM admin_audit_logs
                     WHERE ($1::text IS NULL OR action = $1::text)
                       AND ($2::text IS NULL OR target_type = $2::text)
                       -- Each match is tested again on its row: the field
                       -- that most often holds the text goes first.
                       AND (reason ILIKE '%' || $3::text || '%'
                            OR target_id ILIKE '%' || $3::text || '%'
                            OR ip_address ILIKE '%' || $3::text || '%'
                            OR action ILIKE '%' || $3::text || '%'
                            OR target_type ILIKE '%' || $3::text || '%')
                     LIMIT $4::int) AS matches)
       END;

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
        OR target_id ILIKE '%' || $5::text || '%'
        OR reason ILIKE '%' || $5::text || '%'
        OR ip_address ILIKE '%' || $5::text || '%')
 ORDER BY created_at DESC, id DESC
 LIMIT $1 OFFSET $2;

-- name: ListAdminAuditLogsBefore :many
-- params: limit int32, offset int32, action text?, target_type text?, search text?
-- params: before_at timestamptz?, before_id text?
-- result: AdminAuditLog
-- Newest first, entries older than the cursor (all without one).
SELECT {AdminAuditLog}
  FROM admin_audit_logs
 WHERE ($3::text IS NULL OR action = $3::text)
   AND ($4::text IS NULL OR target_type = $4::text)
   AND ($5::text IS NULL OR $5::text = ''
        OR action ILIKE '%' || $5::text || '%'
        OR target_type ILIKE '%' || $5::text || '%'
        OR target_id ILIKE '%' || $5::text || '%'
        OR reason ILIKE '%' || $5::text || '%'
        OR ip_address ILIKE '%' || $5::text || '%')
   AND ($6::timestamptz IS NULL OR (created_at, id) < ($6::timestamptz, $7::text))
 ORDER BY created_at DESC, id DESC
 LIMIT $1 OFFSET $2;

-- name: ListAdminAuditLogsAfter :many
-- params: limit int32, offset int32, action text?, target_type text?, search text?
-- params: after_at timestamptz?, after_id text?
-- result: AdminAuditLog
-- Oldest first, entries newer than the cursor (all without one): the page
-- before a cursor, and the pages near the end of the log.
SELECT {AdminAuditLog}
  FROM admin_audit_logs
 WHERE ($3::text IS NULL OR action = $3::text)
   AND ($4::text IS NULL OR target_type = $4::text)
   AND ($5::text IS NULL OR $5::text = ''
        OR action ILIKE '%' || $5::text || '%'
        OR target_type ILIKE '%' || $5::text || '%'
        OR target_id ILIKE '%' || $5::text || '%'
        OR reason ILIKE '%' || $5::text || '%'
        OR ip_address ILIKE '%' || $5::text || '%')
   AND ($6::timestamptz IS NULL OR (created_at, id) > ($6::timestamptz, $7::text))
 ORDER BY created_at, id
 LIMIT $1 OFFSET $2;

-- name: ListAuditActionCounts :many
-- row: action text, count int64
SELECT action, sum(entries)::bigint AS count
  FROM admin_audit_log_counts
 GROUP BY action
HAVING sum(entries) > 0
 ORDER BY count DESC, action;

-- name: ListAuditTargetTypes :many
-- result: text
SELECT target_type
  FROM admin_audit_log_counts
 GROUP BY target_type
HAVING sum(entries) > 0
 ORDER BY target_type;
