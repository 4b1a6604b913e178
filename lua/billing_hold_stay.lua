-- Gives a hold that must stay (its call's commit is kept but cannot be
-- written yet) and that commit their lifetimes again, so that neither
-- expires while the hold's amount still sits in the organisation's held
-- counter. A hold in the organisation's hash of open holds has no lifetime
-- of its own: only one an earlier release placed has keys to renew.
-- KEYS[1] the value an earlier release kept under a key of its own,
-- KEYS[2] its information, KEYS[3] that release's set of holds, KEYS[4]
-- the kept commit, KEYS[5] the set of kept commits; ARGV[1] the lifetime,
-- ms.

for _, i in ipairs({1, 2, 4, 5}) do redis_call('PEXPIRE', KEYS[i], ARGV[1]) end
-- A set of holds lives while it lists one; only the one set an earlier
-- release renewed with every hold has a lifetime to renew.
if redis_call('PTTL', KEYS[3]) > 0 then redis_call('PEXPIRE', KEYS[3], ARGV[1]) end
return 1
