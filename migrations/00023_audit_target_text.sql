-- An audit entry names its target whole: a market source address or any
-- other target longer than 64 bytes made the insert fail and the entry was
-- lost. varchar to text needs no rewrite of the table or its indexes.

-- migrate:up
ALTER TABLE admin_audit_logs ALTER COLUMN target_id TYPE text;

-- migrate:down
ALTER TABLE admin_audit_logs ALTER COLUMN target_id TYPE varchar(64) USING left(target_id, 64);
