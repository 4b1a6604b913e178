-- Changes of a workspace's balance that are neither a purchase (transactions)
-- nor a charge (usage_logs): an administrator's grant and the transfers
-- between workspaces, one row for each workspace whose balance moved, with
-- the signed amount it moved by. With them the history a member sees adds up
-- to the balance.
--
-- Grants and transfers made before this table are taken from the audit log,
-- where each left its amount and workspaces.

-- migrate:up
CREATE TABLE credit_movements (
  id                 varchar(30)    NOT NULL PRIMARY KEY,
  organization_id    varchar(30)    NOT NULL REFERENCES organizations (id) ON DELETE CASCADE,
  kind               varchar(16)    NOT NULL CHECK (kind IN ('GRANT', 'TRANSFER_IN', 'TRANSFER_OUT')),
  amount             numeric(24, 6) NOT NULL,
  counterpart_org_id varchar(30)    REFERENCES organizations (id) ON DELETE SET NULL,
  actor_id           varchar(30)    REFERENCES users (id) ON DELETE SET NULL,
  created_at         timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX credit_movements_org_created_idx ON credit_movements (organization_id, created_at);

-- A grant's audit row wrote its amount the way the pages did ("5.000",
-- "12,5"); a transfer's as a plain number.
INSERT INTO credit_movements (id, organization_id, kind, amount, actor_id, created_at)
SELECT left(a.id, 26) || '_grt', o.id, 'GRANT',
       replace(replace(a.after ->> 'credit', '.', ''), ',', '.')::numeric(24, 6), u.id, a.created_at
  FROM admin_audit_logs a
  JOIN organizations o ON o.id = a.after ->> 'org'
  LEFT JOIN users u ON u.id = a.admin_id
 WHERE a.action = 'user.grant_credit'
   AND a.after ->> 'credit' ~ '^[0-9]{1,3}(\.[0-9]{3})*(,[0-9]+)?$';

INSERT INTO credit_movements (id, organization_id, kind, amount, counterpart_org_id, actor_id, created_at)
SELECT left(a.id, 26) || side.suffix, side.org_id, side.kind, side.sign * (a.after ->> 'credit')::numeric(24, 6),
       side.other_id, u.id, a.created_at
  FROM admin_audit_logs a
  JOIN organizations src ON src.id = a.target_id
  JOIN organizations dst ON dst.id = a.after ->> 'to_org_id'
  LEFT JOIN users u ON u.id = a.admin_id
 CROSS JOIN LATERAL (VALUES ('_out', src.id, 'TRANSFER_OUT', -1, dst.id),
                            ('_in', dst.id, 'TRANSFER_IN', 1, src.id)) AS side (suffix, org_id, kind, sign, other_id)
 WHERE a.action = 'org.transfer'
   AND a.after ->> 'credit' ~ '^[0-9]+(\.[0-9]+)?$';

-- migrate:down
DROP TABLE IF EXISTS credit_movements;
