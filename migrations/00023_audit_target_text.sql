-- An audit entry names its target whole: a market source address or any
-- other target longer than 64 bytes made the insert fail and the entry was
-- lost. varchar to text needs no rewrite of the table or its indexes. It
-- also names the acting administrator by the e-mail address they had at
-- the time, which outlives the account.

-- migrate:up
ALTER TABLE admin_audit_logs ALTER COLUMN target_id TYPE text;
ALTER TABLE admin_audit_logs ADD COLUMN admin_email text;

-- migrate:down
ALTER TABLE admin_audit_logs DROP COLUMN IF EXISTS admin_email;
ALTER TABLE admin_audit_logs ALTER COLUMN target_id TYPE varchar(64) USING left(target_id, 64);
