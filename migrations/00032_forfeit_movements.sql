-- Credit a workspace loses when the close-inactive job closes its owner's
-- account: recorded as a balance movement (kind FORFEIT, the negative
-- amount taken) like grants and transfers, so the history still adds up to
-- the balance. Closings before this kept no amount and are not filled in.

-- migrate:up
ALTER TABLE credit_movements DROP CONSTRAINT credit_movements_kind_check;
ALTER TABLE credit_movements ADD CONSTRAINT credit_movements_kind_check
  CHECK (kind IN ('GRANT', 'TRANSFER_IN', 'TRANSFER_OUT', 'FORFEIT'));

-- migrate:down
DELETE FROM credit_movements WHERE kind = 'FORFEIT';
ALTER TABLE credit_movements DROP CONSTRAINT credit_movements_kind_check;
ALTER TABLE credit_movements ADD CONSTRAINT credit_movements_kind_check
  CHECK (kind IN ('GRANT', 'TRANSFER_IN', 'TRANSFER_OUT'));
