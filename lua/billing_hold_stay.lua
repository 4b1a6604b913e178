-- Gives a hold that must stay (its call's commit is kept but cannot be
-- written yet) and that commit their lifetimes again, so that neither
-- expires while the hold's amount still sits in the organisation's held
-- counter.
-- KEYS[1] the hold's value, KEYS[2] its information, KEYS[3] the set of
-- holds, KEYS[4] the kept commit, KEYS[5] the set of kept commits; ARGV[1]
-- the lifetime, ms.

for i = 1, 5 do redis.call('PEXPIRE', KEYS[i], ARGV[1]) end
return 1
