-- Access and usage: workspaces' own provider keys with their monthly use,
-- API keys, the request and usage logs, rate-limit violations and the admin
-- audit trail.

-- migrate:up
CREATE TABLE user_provider_keys (
  id                  varchar(30)    NOT NULL PRIMARY KEY,
  organization_id     varchar(30)    NOT NULL REFERENCES organizations (id) ON DELETE CASCADE,
  provider_profile_id varchar(30)    NOT NULL REFERENCES provider_profiles (id) ON DELETE RESTRICT,
  label               varchar(80)    NOT NULL,
  api_key_ciphertext  text           NOT NULL,
  base_url            varchar(255),
  active              boolean        NOT NULL DEFAULT true,
  created_at          timestamptz(3) NOT NULL DEFAULT now(),
  updated_at          timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX user_provider_keys_org_idx ON user_provider_keys (organization_id);
CREATE INDEX user_provider_keys_profile_idx ON user_provider_keys (provider_profile_id);

CREATE TABLE api_keys (
  id                   varchar(30)    NOT NULL PRIMARY KEY,
  user_id              varchar(30)    NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
  organization_id      varchar(30)    REFERENCES organizations (id) ON DELETE SET NULL,
  name                 varchar(80)    NOT NULL,
  key_hash             varchar(64)    NOT NULL UNIQUE,
  prefix               varchar(24)    NOT NULL,
  billing_mode         billing_mode   NOT NULL DEFAULT 'AUTO',
  key_type             api_key_type   NOT NULL DEFAULT 'PLATFORM',
  user_provider_key_id varchar(30)    REFERENCES user_provider_keys (id) ON DELETE SET NULL,
  last_used_at         timestamptz(3),
  revoked_at           timestamptz(3),
  created_at           timestamptz(3) NOT NULL DEFAULT now(),
  updated_at           timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX api_keys_user_id_idx ON api_keys (user_id);
CREATE INDEX api_keys_org_idx ON api_keys (organization_id);
CREATE INDEX api_keys_provider_key_idx ON api_keys (user_provider_key_id);

CREATE TABLE byok_usage (
  id                   varchar(30)    NOT NULL PRIMARY KEY,
  user_provider_key_id varchar(30)    NOT NULL REFERENCES user_provider_keys (id) ON DELETE CASCADE,
  period_month         varchar(7)     NOT NULL,
  request_count        integer        NOT NULL DEFAULT 0,
  quota_limit          integer        NOT NULL DEFAULT 10000,
  platform_fee_credits numeric(24, 6) NOT NULL DEFAULT 0,
  created_at           timestamptz(3) NOT NULL DEFAULT now(),
  updated_at           timestamptz(3) NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX byok_usage_key_period_key ON byok_usage (user_provider_key_id, period_month);
CREATE INDEX byok_usage_period_idx ON byok_usage (period_month);

CREATE TABLE api_request_logs (
  id              varchar(30)    NOT NULL PRIMARY KEY,
  request_id      varchar(64)    NOT NULL,
  user_id         varchar(30)    REFERENCES users (id) ON DELETE SET NULL,
  api_key_id      varchar(30)    REFERENCES api_keys (id) ON DELETE SET NULL,
  model_slug      varchar(64),
  organization_id varchar(30),
  status          integer        NOT NULL,
  ok              boolean        NOT NULL DEFAULT false,
  error_code      varchar(64),
  error_type      varchar(64),
  message         text,
  streamed        boolean        NOT NULL DEFAULT false,
  duration_ms     integer,
  created_at      timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX api_request_logs_created_idx ON api_request_logs (created_at);
CREATE INDEX api_request_logs_user_created_idx ON api_request_logs (user_id, created_at);
CREATE INDEX api_request_logs_org_created_idx ON api_request_logs (organization_id, created_at);
CREATE INDEX api_request_logs_status_created_idx ON api_request_logs (status, created_at);

CREATE TABLE usage_logs (
  id                   varchar(30)    NOT NULL PRIMARY KEY,
  request_id           varchar(64)    NOT NULL UNIQUE,
  user_id              varchar(30)    NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
  organization_id      varchar(30)    REFERENCES organizations (id) ON DELETE SET NULL,
  api_key_id           varchar(30)    REFERENCES api_keys (id) ON DELETE SET NULL,
  model_id             varchar(30)    NOT NULL REFERENCES models (id) ON DELETE RESTRICT,
  ai_account_id        varchar(30)    REFERENCES ai_accounts (id) ON DELETE SET NULL,
  user_provider_key_id varchar(30)    REFERENCES user_provider_keys (id) ON DELETE SET NULL,
  streamed             boolean        NOT NULL DEFAULT false,
  outcome              usage_outcome  NOT NULL DEFAULT 'SUCCESS',
  usage_source         usage_source   NOT NULL,
  commit_trigger       commit_trigger NOT NULL,
  billing_mode         billing_mode   NOT NULL DEFAULT 'AUTO',
  tokens_in            integer        NOT NULL DEFAULT 0,
  tokens_out           integer        NOT NULL DEFAULT 0,
  cache_read_tokens    integer        NOT NULL DEFAULT 0,
  cache_write_tokens   integer        NOT NULL DEFAULT 0,
  images               integer        NOT NULL DEFAULT 0,
  credits_charged      numeric(24, 6) NOT NULL DEFAULT 0,
  failover_attempts    integer        NOT NULL DEFAULT 0,
  ttfb_ms              integer,
  duration_ms          integer,
  error_message        text,
  created_at           timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX usage_logs_user_created_idx ON usage_logs (user_id, created_at);
CREATE INDEX usage_logs_org_created_idx ON usage_logs (organization_id, created_at);
CREATE INDEX usage_logs_account_created_idx ON usage_logs (ai_account_id, created_at);
CREATE INDEX usage_logs_provider_key_created_idx ON usage_logs (user_provider_key_id, created_at);
CREATE INDEX usage_logs_model_created_idx ON usage_logs (model_id, created_at);

CREATE TABLE rate_limit_violations (
  id               varchar(30)    NOT NULL PRIMARY KEY,
  user_id          varchar(30)    NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
  api_key_id       varchar(30)    REFERENCES api_keys (id) ON DELETE SET NULL,
  tier             smallint       NOT NULL,
  limit_per_minute integer        NOT NULL,
  window_count     integer        NOT NULL,
  cooldown_seconds integer        NOT NULL,
  cooldown_until   timestamptz(3) NOT NULL,
  origin           varchar(16)    NOT NULL,
  created_at       timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX rate_limit_violations_user_created_idx ON rate_limit_violations (user_id, created_at);
CREATE INDEX rate_limit_violations_tier_idx ON rate_limit_violations (tier);

CREATE TABLE admin_audit_logs (
  id          varchar(30)    NOT NULL PRIMARY KEY,
  admin_id    varchar(30)    REFERENCES users (id) ON DELETE SET NULL,
  action      varchar(64)    NOT NULL,
  target_type varchar(32)    NOT NULL,
  target_id   varchar(64),
  reason      text,
  before      jsonb,
  after       jsonb,
  ip_address  varchar(64),
  user_agent  varchar(255),
  created_at  timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX admin_audit_logs_admin_created_idx ON admin_audit_logs (admin_id, created_at);
CREATE INDEX admin_audit_logs_action_created_idx ON admin_audit_logs (action, created_at);
CREATE INDEX admin_audit_logs_target_idx ON admin_audit_logs (target_type, target_id);

-- migrate:down
DROP TABLE IF EXISTS admin_audit_logs;
DROP TABLE IF EXISTS rate_limit_violations;
DROP TABLE IF EXISTS usage_logs;
DROP TABLE IF EXISTS api_request_logs;
DROP TABLE IF EXISTS byok_usage;
DROP TABLE IF EXISTS api_keys;
DROP TABLE IF EXISTS user_provider_keys;
