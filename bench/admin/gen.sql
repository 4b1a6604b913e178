-- A year of a busy platform for the admin console's pages, written into an
-- empty, migrated database: 20k users with their personal workspaces and
-- 2k team workspaces, 30k API keys, 60 models on 12 accounts, 1M usage
-- rows and 200k request log rows (the gateway's own errors) over the last
-- 90 days, 20k rate-limit violations, 50k purchases and 200k audit entries
-- over the year. Rows are written in time order, as a running system
-- writes them, and the last row of each log is a few seconds old when the
-- script ends.
--
-- User u1 is the heavy one: 100k usage rows (every tenth), 60 purchases
-- and a few violations. Its personal workspace is o1. Values are drawn
-- from a fixed seed, so two databases built with this script hold the
-- same rows (up to the time they were built).
--
-- Only long-standing columns are written, so the schema of the tree the
-- figures are compared with takes the same script.

\set ON_ERROR_STOP on
SET client_min_messages = warning;
SELECT setseed(0.32);

CREATE TEMP TABLE span AS SELECT now() - interval '365 days' AS t0, interval '365 days' AS len;
CREATE TEMP TABLE recent AS SELECT now() - interval '90 days' AS t0, interval '90 days' AS len;

-- Users: u1 .. u20000, created over the year; 3 % disabled, 1 % closed,
-- 20 administrators.
INSERT INTO users (id, email, name, role, rate_limit_override, last_activity_at, disabled_at, closed_at,
                   created_at, updated_at)
SELECT 'u' || i,
       CASE WHEN i % 7 = 0 THEN 'Person.' || i || '@Example.test' ELSE 'person' || i || '@example.test' END,
       CASE WHEN i % 5 = 0 THEN NULL ELSE (ARRAY['Ayu', 'Budi', 'Citra', 'Dewi', 'Eko', 'Fajar', 'Gita', 'Hadi',
                                                 'Intan', 'Joko', 'Kali', 'Lestari'])[1 + i % 12] || ' ' || i END,
       CASE WHEN i <= 20 AND i <> 1 THEN 'ADMIN' ELSE 'USER' END::role,
       CASE WHEN i % 97 = 0 THEN 200 + i % 300 END,
       s.t0 + s.len * random(),
       CASE WHEN i % 33 = 0 THEN s.t0 + s.len * random() END,
       CASE WHEN i % 100 = 50 THEN s.t0 + s.len * random() END,
       s.t0 + s.len * (i::float8 / 20001), s.t0 + s.len * (i::float8 / 20001)
  FROM generate_series(1, 20000) i, span s;

INSERT INTO organizations (id, name, slug, type, owner_id, created_at, updated_at)
SELECT 'o' || i, 'Ruang ' || i, 'ruang-' || i, 'PERSONAL', 'u' || i, u.created_at, u.created_at
  FROM generate_series(1, 20000) i JOIN users u ON u.id = 'u' || i;
INSERT INTO organizations (id, name, slug, type, owner_id, created_at, updated_at)
SELECT 'ot' || i, 'Tim ' || i, 'tim-' || i, 'ORG', 'u' || (1 + i * 7 % 20000), s.t0 + s.len * random(), now()
  FROM generate_series(1, 2000) i, span s;
INSERT INTO organization_members (id, organization_id, user_id, role, joined_at, created_at, updated_at)
SELECT 'om' || i, 'o' || i, 'u' || i, 'OWNER', u.created_at, u.created_at, u.created_at
  FROM generate_series(1, 20000) i JOIN users u ON u.id = 'u' || i;
INSERT INTO organization_members (id, organization_id, user_id, role)
SELECT 'omt' || i || '-' || k, 'ot' || i, 'u' || (1 + (i * 7 + k * 131) % 20000), 'MEMBER'
  FROM generate_series(1, 2000) i, generate_series(1, 4) k
    ON CONFLICT DO NOTHING;
INSERT INTO user_credit_balances (id, user_id, organization_id, balance, total_purchased, total_consumed)
SELECT 'b' || i, 'u' || i, 'o' || i, round((random() * 50000)::numeric, 6), round((random() * 90000)::numeric, 6),
       round((random() * 40000)::numeric, 6)
  FROM generate_series(1, 20000) i;

-- Keys: one per user, 10 more for u1, every 20th revoked.
INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, last_used_at, revoked_at, created_at)
SELECT 'k' || i, 'u' || (1 + (i - 1) % 20000), 'o' || (1 + (i - 1) % 20000), 'kunci ' || i, md5('key' || i),
       'sk-qv-' || substr(md5('p' || i), 1, 8), now() - interval '1 hour' * (i % 500),
       CASE WHEN i % 20 = 0 THEN now() - interval '1 day' * (i % 90) END, s.t0 + s.len * (i::float8 / 30001)
  FROM generate_series(1, 30000) i, span s;
INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, created_at)
SELECT 'kh' || i, 'u1', 'o1', 'berat ' || i, md5('heavy' || i), 'sk-qv-h' || i, now() - interval '100 days'
  FROM generate_series(1, 10) i;

-- The catalog: 60 models, 12 accounts, each model routed on two accounts.
INSERT INTO models (id, slug, display_name, rate_in, rate_out)
SELECT 'm' || i, 'model-' || i, 'Model ' || i, 100 + i * 10, 300 + i * 20 FROM generate_series(1, 60) i;
INSERT INTO model_details (id, model_id, icon, capabilities)
SELECT 'md' || i, 'm' || i, 'lucide:bot', '{TEXT}' FROM generate_series(1, 60) i;
INSERT INTO ai_accounts (id, name, base_url, api_key, status)
SELECT 'a' || i, 'Akun ' || i, 'http://127.0.0.1:9', 'enc:v1:00:00:00',
       CASE WHEN i = 12 THEN 'DISABLED' ELSE 'ACTIVE' END::ai_account_status
  FROM generate_series(1, 12) i;
INSERT INTO ai_account_models (id, ai_account_id, model_id, remote_model_id)
SELECT 'r' || i || '-' || k, 'a' || (1 + (i + k * 5) % 12), 'm' || i, 'remote-' || i
  FROM generate_series(1, 60) i, generate_series(0, 1) k;

-- Usage: 1M rows over 90 days (11k a day), oldest first; u1 makes every
-- tenth call.
-- 3 % errors, 1 % aborted, 2 % over a workspace's own provider key
-- (none exist here, so they carry no key id but count as such below).
INSERT INTO usage_logs (id, request_id, user_id, organization_id, api_key_id, model_id, ai_account_id, streamed,
                        outcome, usage_source, commit_trigger, tokens_in, tokens_out, cache_read_tokens, images,
                        credits_charged, failover_attempts, ttfb_ms, duration_ms, error_message, created_at)
SELECT 'ul' || g, 'rq' || g, 'u' || w.uid, 'o' || w.uid, 'k' || w.uid, 'm' || (1 + (g * 31 % 97) % 60),
       'a' || (1 + g % 11), g % 2 = 0, w.outcome::usage_outcome, 'PROVIDER', 'ON_FINISH',
       50 + (g * 13) % 4000, 20 + (g * 7) % 1500, (g * 3) % 256, CASE WHEN g % 211 = 0 THEN 1 ELSE 0 END,
       round(((g * 17) % 100000) / 1000.0, 6), CASE WHEN g % 41 = 0 THEN 1 ELSE 0 END, 80 + g % 900,
       300 + (g * 11) % 9000, CASE WHEN w.outcome <> 'SUCCESS' THEN 'upstream 502' END,
       s.t0 + s.len * (g::float8 / 1000001)
  FROM generate_series(1, 1000000) g
 CROSS JOIN recent s
 CROSS JOIN LATERAL (SELECT CASE WHEN g % 10 = 0 THEN 1 ELSE 2 + (g::bigint * 7919) % 19999 END AS uid,
                            CASE WHEN g % 100 < 3 THEN 'ERROR' WHEN g % 100 = 3 THEN 'ABORTED' ELSE 'SUCCESS' END
                              AS outcome) w;

-- The request log: 200k calls over 90 days that the gateway answered with
-- an error of its own (no usage row), in seven kinds; a sixth of them
-- name no model or one the catalog lacks, and the refused keys no user.
INSERT INTO api_request_logs (id, request_id, user_id, api_key_id, model_slug, organization_id, status, ok,
                              error_code, error_type, message, streamed, duration_ms, created_at)
SELECT 'rl' || g, 'rr' || g, CASE WHEN e.status <> 401 THEN 'u' || e.uid END,
       CASE WHEN e.status <> 401 THEN 'k' || e.uid END,
       CASE WHEN g % 12 = 0 THEN NULL WHEN g % 12 = 6 THEN 'tidak-ada-' || g % 40
            ELSE 'model-' || (1 + (g * 31 % 97) % 60) END,
       CASE WHEN e.status <> 401 THEN 'o' || e.uid END, e.status, false, e.code, e.type, 'galat ' || e.code,
       g % 2 = 0, 2 + g % 400, s.t0 + s.len * (g::float8 / 200001)
  FROM generate_series(1, 200000) g
 CROSS JOIN recent s
 CROSS JOIN LATERAL (SELECT CASE WHEN g % 10 = 0 THEN 1 ELSE 2 + (g::bigint * 7919) % 19999 END AS uid,
                            (ARRAY[400, 401, 402, 404, 429, 502, 503])[1 + g % 7] AS status,
                            (ARRAY['INVALID_REQUEST', 'INVALID_API_KEY', 'INSUFFICIENT_CREDITS', 'MODEL_NOT_FOUND',
                                   'RATE_LIMITED', 'UPSTREAM_ERROR', 'MODEL_UNAVAILABLE'])[1 + g % 7] AS code,
                            (ARRAY['invalid_request_error', 'authentication_error', 'billing_error',
                                   'invalid_request_error', 'rate_limit_error', 'api_error', 'api_error'])[1 + g % 7]
                              AS type) e;

-- Rate-limit violations: 20k over the year.
INSERT INTO rate_limit_violations (id, user_id, api_key_id, tier, limit_per_minute, window_count, cooldown_seconds,
                                   cooldown_until, origin, created_at)
SELECT 'v' || g, 'u' || CASE WHEN g % 500 = 0 THEN 1 ELSE 1 + (g * 613) % 20000 END,
       CASE WHEN g % 9 = 0 THEN NULL ELSE 'k' || (1 + (g * 613) % 20000) END, 1 + g % 3, 75, 76 + g % 40,
       CASE g % 3 WHEN 0 THEN 120 WHEN 1 THEN 300 ELSE 900 END,
       s.t0 + s.len * (g::float8 / 20001) + interval '5 minutes', CASE WHEN g % 4 = 0 THEN 'DASHBOARD' ELSE 'API' END,
       s.t0 + s.len * (g::float8 / 20001)
  FROM generate_series(1, 20000) g, span s;

-- Packages and 50k purchases: 80 % in IDR, 60 % paid.
INSERT INTO packages (id, title, price_idr, price_usd, credit_amount)
SELECT 'p' || i, 'Paket ' || i, 50000 * i, 5 * i, 5000 * i FROM generate_series(1, 6) i;
INSERT INTO transactions (id, user_id, organization_id, package_id, category, currency, amount, discount_applied,
                          status, success_source, due_at, auto_fail_at, paid_at, activated_at, provider_reference,
                          created_at, updated_at)
SELECT 't' || g, 'u' || t.uid, 'o' || t.uid, 'p' || (1 + g % 6),
       CASE WHEN t.idr THEN 'DOMESTIC' ELSE 'INTERNATIONAL' END::payment_category,
       CASE WHEN t.idr THEN 'IDR' ELSE 'USD' END,
       CASE WHEN t.idr THEN 50000 * (1 + g % 6) ELSE 5 * (1 + g % 6) END, 0, t.status::transaction_status,
       CASE WHEN t.status = 'SUCCESS' THEN 'GATEWAY' END::success_source,
       t.at + interval '1 day', t.at + interval '1 day',
       CASE WHEN t.status IN ('SUCCESS', 'REFUNDED') THEN t.at + interval '3 minutes' END,
       CASE WHEN t.status = 'SUCCESS' THEN t.at + interval '3 minutes' END, 'ref-' || g, t.at, t.at
  FROM generate_series(1, 50000) g
 CROSS JOIN span s
 CROSS JOIN LATERAL (SELECT CASE WHEN g % 833 = 0 THEN 1 ELSE 1 + (g * 4099) % 20000 END AS uid, g % 5 <> 0 AS idr,
                            CASE WHEN g % 10 < 6 THEN 'SUCCESS' WHEN g % 10 < 9 THEN 'FAILED'
                                 WHEN g % 40 = 9 THEN 'REFUNDED' WHEN g % 40 = 19 THEN 'ADMIN_REVIEW'
                                 ELSE 'PENDING' END AS status,
                            s.t0 + s.len * (g::float8 / 50001) AS at) t;

-- The audit trail: 200k entries over the year, in the writers' own codes,
-- with client addresses as the writers stored them (with the port).
INSERT INTO admin_audit_logs (id, admin_id, action, target_type, target_id, reason, before, after, ip_address,
                              user_agent, created_at)
SELECT 'al' || g, CASE WHEN a.kind = 9 THEN NULL ELSE 'u' || (2 + g % 19) END, a.action, a.target, a.target_id,
       CASE WHEN g % 3 = 0 THEN (ARRAY['permintaan pelanggan', 'tiket dukungan', 'penyesuaian harga',
                                       'audit bulanan', 'pembersihan', 'uji coba'])[1 + g % 6] || ' #' || (g % 5000)
       END,
       jsonb_build_object('status', 'ACTIVE', 'n', g % 100), jsonb_build_object('status', 'DISABLED', 'n', g % 100 + 1),
       '10.' || (g % 7) || '.' || (g * 13 % 256) || '.' || (g * 29 % 256) || ':' || (30000 + g % 30000),
       'Mozilla/5.0 (bench)', s.t0 + s.len * (g::float8 / 200001)
  FROM generate_series(1, 200000) g
 CROSS JOIN span s
 CROSS JOIN LATERAL (
   SELECT g % 10 AS kind,
          (ARRAY['user.role', 'user.disabled', 'user.enabled', 'user.rate_override', 'user.grant_credit',
                 'model.update', 'mapping.update', 'config.update', 'transaction.checkout', 'user.close_inactive'])
            [1 + g % 10] AS action,
          (ARRAY['user', 'user', 'user', 'user', 'user', 'model', 'ai_account_model', 'config', 'transaction', 'user'])
            [1 + g % 10] AS target,
          CASE g % 10 WHEN 5 THEN 'm' || (1 + g % 60) WHEN 6 THEN 'r' || (1 + g % 60) || '-0'
                      WHEN 7 THEN 'rateLimitPerMinute' WHEN 8 THEN 't' || (1 + g % 50000)
                      ELSE 'u' || (1 + g * 37 % 20000) END AS target_id) a;

-- Statistics for every table but the roll-up's one-row marker: nothing
-- analyses that table on a running install until autovacuum comes round,
-- which at one update a day takes weeks (VACUUM alone would give the
-- planner its size too).
SELECT format('VACUUM ANALYZE %I', tablename) FROM pg_tables
 WHERE schemaname = 'public' AND tablename <> 'usage_rollup'
 ORDER BY tablename \gexec
