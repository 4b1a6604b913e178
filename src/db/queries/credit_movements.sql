-- Every change of a workspace's balance as its members see it: purchases
-- (paid transactions), an administrator's grants, the transfers between
-- workspaces and the credit forfeited when an inactive owner's account is
-- closed. Charges are the usage logs; the totals add them up.

-- name: AddCreditMovement :exec
-- params: id text, organization_id text, kind text, amount numeric, counterpart_org_id text?, actor_id text?
INSERT INTO credit_movements (id, organization_id, kind, amount, counterpart_org_id, actor_id)
VALUES ($1, $2, $3, $4::numeric(24, 6), $5, $6);

-- name: ListBalanceChangesByOrg :many
-- params: organization_id text, limit int32, offset int32
-- row: id text, kind text, amount numeric, label text, counterpart text?, created_at timestamptz
-- Newest first. A purchase counts from when it was paid.
SELECT id, kind, amount, label, counterpart, created_at
  FROM (SELECT t.id, 'PURCHASE'::text AS kind, t.credit_amount AS amount,
               COALESCE(p.title, t.title)::text AS label, NULL::text AS counterpart,
               COALESCE(t.paid_at, t.activated_at, t.updated_at) AS created_at
          FROM transactions t
          LEFT JOIN packages p ON p.id = t.package_id
         WHERE t.organization_id = $1 AND t.status = 'SUCCESS' AND t.credit_amount > 0
        UNION ALL
        SELECT m.id, m.kind::text, m.amount, ''::text, o.name::text, m.created_at
          FROM credit_movements m
          LEFT JOIN organizations o ON o.id = m.counterpart_org_id
         WHERE m.organization_id = $1) AS changes
 ORDER BY created_at DESC, id DESC
 LIMIT $2 OFFSET $3;

-- name: CountBalanceChangesByOrg :one
-- params: organization_id text
-- result: int64
SELECT (SELECT count(*) FROM transactions
         WHERE organization_id = $1 AND status = 'SUCCESS' AND credit_amount > 0)
     + (SELECT count(*) FROM credit_movements WHERE organization_id = $1);

-- name: SumCreditMovementsByOrg :one
-- params: organization_id text
-- row: grants numeric, transfers_in numeric, transfers_out numeric, forfeited numeric
SELECT COALESCE(sum(amount) FILTER (WHERE kind = 'GRANT'), 0)::numeric(24, 6) AS grants,
       COALESCE(sum(amount) FILTER (WHERE kind = 'TRANSFER_IN'), 0)::numeric(24, 6) AS transfers_in,
       COALESCE(-sum(amount) FILTER (WHERE kind = 'TRANSFER_OUT'), 0)::numeric(24, 6) AS transfers_out,
       COALESCE(-sum(amount) FILTER (WHERE kind = 'FORFEIT'), 0)::numeric(24, 6) AS forfeited
  FROM credit_movements
 WHERE organization_id = $1;
