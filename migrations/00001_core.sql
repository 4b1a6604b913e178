-- Enum types, users, workspaces and their members and invitations, and the
-- stored runtime settings.

-- migrate:up
CREATE TYPE role AS ENUM ('USER', 'ADMIN');
CREATE TYPE organization_type AS ENUM ('PERSONAL', 'ORG');
CREATE TYPE organization_role AS ENUM ('OWNER', 'ADMIN', 'MEMBER');
CREATE TYPE billing_mode AS ENUM ('AUTO', 'CREDIT_ONLY', 'BYOK');
CREATE TYPE api_key_type AS ENUM ('PLATFORM', 'BYOK');
CREATE TYPE payment_category AS ENUM ('DOMESTIC', 'INTERNATIONAL', 'MANUAL');
CREATE TYPE ai_account_status AS ENUM ('ACTIVE', 'DISABLED');
CREATE TYPE circuit_state AS ENUM ('CLOSED', 'OPEN', 'HALF_OPEN');
CREATE TYPE transaction_status AS ENUM ('PENDING', 'CHECKING', 'SUCCESS', 'FAILED', 'ADMIN_REVIEW', 'REFUNDED');
CREATE TYPE success_source AS ENUM ('GATEWAY', 'ADMIN_BYPASS');
CREATE TYPE transaction_resolution AS ENUM ('FORCE_ACTIVATE', 'SWITCH_PACKAGE', 'REFUND_MANUAL');
CREATE TYPE webhook_event_status AS ENUM ('PROCESSED', 'DUPLICATE', 'INVALID_SIGNATURE', 'IGNORED', 'LATE_PAID');
CREATE TYPE usage_source AS ENUM ('PROVIDER', 'APPROXIMATED', 'MINIMUM');
CREATE TYPE commit_trigger AS ENUM ('ON_FINISH', 'ON_ERROR', 'ABORT', 'SWEEPER');
CREATE TYPE usage_outcome AS ENUM ('SUCCESS', 'ERROR', 'ABORTED');
CREATE TYPE model_capability AS ENUM ('TEXT', 'IMAGE', 'IMAGE_GEN', 'VIDEO', 'AUDIO', 'EMBEDDING', 'RERANK', 'TOOL', 'JSON', 'REASONING');
CREATE TYPE rate_change_source AS ENUM ('CREATE', 'UPDATE', 'INLINE');

CREATE TABLE users (
  id                  varchar(30)    NOT NULL PRIMARY KEY,
  clerk_id            varchar(64)    UNIQUE,
  email               text           NOT NULL UNIQUE,
  name                text,
  image_url           text,
  role                role           NOT NULL DEFAULT 'USER',
  password_hash       text,
  rate_limit_override integer,
  last_activity_at    timestamptz(3) NOT NULL DEFAULT now(),
  disabled_at         timestamptz(3),
  closed_at           timestamptz(3),
  created_at          timestamptz(3) NOT NULL DEFAULT now(),
  updated_at          timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX users_role_idx ON users (role);
CREATE INDEX users_last_activity_at_idx ON users (last_activity_at);

CREATE TABLE organizations (
  id         varchar(30)       NOT NULL PRIMARY KEY,
  name       varchar(120)      NOT NULL,
  slug       varchar(80)       NOT NULL UNIQUE,
  type       organization_type NOT NULL DEFAULT 'ORG',
  owner_id   varchar(30)       NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
  created_at timestamptz(3)    NOT NULL DEFAULT now(),
  updated_at timestamptz(3)    NOT NULL DEFAULT now()
);
CREATE INDEX organizations_owner_id_idx ON organizations (owner_id);

CREATE TABLE organization_members (
  id              varchar(30)       NOT NULL PRIMARY KEY,
  organization_id varchar(30)       NOT NULL REFERENCES organizations (id) ON DELETE CASCADE,
  user_id         varchar(30)       NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  role            organization_role NOT NULL DEFAULT 'MEMBER',
  joined_at       timestamptz(3)    NOT NULL DEFAULT now(),
  created_at      timestamptz(3)    NOT NULL DEFAULT now(),
  updated_at      timestamptz(3)    NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX organization_members_org_user_key ON organization_members (organization_id, user_id);
CREATE INDEX organization_members_user_id_idx ON organization_members (user_id);

CREATE TABLE organization_invites (
  id              varchar(30)       NOT NULL PRIMARY KEY,
  organization_id varchar(30)       NOT NULL REFERENCES organizations (id) ON DELETE CASCADE,
  email           varchar(190)      NOT NULL,
  role            organization_role NOT NULL DEFAULT 'MEMBER',
  invited_by_id   varchar(30)       REFERENCES users (id) ON DELETE SET NULL,
  created_at      timestamptz(3)    NOT NULL DEFAULT now(),
  updated_at      timestamptz(3)    NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX organization_invites_org_email_key ON organization_invites (organization_id, email);
CREATE INDEX organization_invites_email_idx ON organization_invites (email);

CREATE TABLE system_configs (
  key         varchar(64)    NOT NULL PRIMARY KEY,
  value       text           NOT NULL,
  value_type  varchar(16)    NOT NULL DEFAULT 'int',
  source      varchar(32)    NOT NULL DEFAULT 'SystemConfig',
  unit        varchar(32),
  description text,
  created_at  timestamptz(3) NOT NULL DEFAULT now(),
  updated_at  timestamptz(3) NOT NULL DEFAULT now()
);

-- migrate:down
DROP TABLE IF EXISTS system_configs;
DROP TABLE IF EXISTS organization_invites;
DROP TABLE IF EXISTS organization_members;
DROP TABLE IF EXISTS organizations;
DROP TABLE IF EXISTS users;
DROP TYPE IF EXISTS rate_change_source;
DROP TYPE IF EXISTS model_capability;
DROP TYPE IF EXISTS usage_outcome;
DROP TYPE IF EXISTS commit_trigger;
DROP TYPE IF EXISTS usage_source;
DROP TYPE IF EXISTS webhook_event_status;
DROP TYPE IF EXISTS transaction_resolution;
DROP TYPE IF EXISTS success_source;
DROP TYPE IF EXISTS transaction_status;
DROP TYPE IF EXISTS circuit_state;
DROP TYPE IF EXISTS ai_account_status;
DROP TYPE IF EXISTS payment_category;
DROP TYPE IF EXISTS api_key_type;
DROP TYPE IF EXISTS billing_mode;
DROP TYPE IF EXISTS organization_role;
DROP TYPE IF EXISTS organization_type;
DROP TYPE IF EXISTS role;
