-- Credit packages, workspace credit balances, payment gateways, purchases
-- and the log of payment webhooks.

-- migrate:up
CREATE TABLE packages (
  id                 varchar(30)    NOT NULL PRIMARY KEY,
  title              varchar(160)   NOT NULL,
  description        text,
  active             boolean        NOT NULL DEFAULT true,
  price_idr          numeric(14, 2) NOT NULL DEFAULT 0,
  price_usd          numeric(10, 2) NOT NULL DEFAULT 0,
  discount_idr       numeric(14, 2) NOT NULL DEFAULT 0,
  discount_usd       numeric(10, 2) NOT NULL DEFAULT 0,
  credit_amount      integer,
  validity_days      integer        NOT NULL DEFAULT 30,
  sale_start         timestamptz(3),
  max_unique_buyers  integer,
  allow_oversell     boolean        NOT NULL DEFAULT false,
  unique_buyer_count integer        NOT NULL DEFAULT 0,
  reserved_slots     integer        NOT NULL DEFAULT 0,
  created_at         timestamptz(3) NOT NULL DEFAULT now(),
  updated_at         timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX packages_active_idx ON packages (active);

CREATE TABLE user_credit_balances (
  id              varchar(30)    NOT NULL PRIMARY KEY,
  user_id         varchar(30)    NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
  organization_id varchar(30)    UNIQUE REFERENCES organizations (id) ON DELETE RESTRICT,
  balance         numeric(24, 6) NOT NULL DEFAULT 0,
  total_purchased numeric(24, 6) NOT NULL DEFAULT 0,
  total_consumed  numeric(24, 6) NOT NULL DEFAULT 0,
  created_at      timestamptz(3) NOT NULL DEFAULT now(),
  updated_at      timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX user_credit_balances_user_id_idx ON user_credit_balances (user_id);

CREATE TABLE payment_gateway_configs (
  id                       varchar(30)      NOT NULL PRIMARY KEY,
  category                 payment_category NOT NULL,
  provider                 varchar(32)      NOT NULL,
  display_name             varchar(80)      NOT NULL,
  is_active                boolean          NOT NULL DEFAULT false,
  enabled                  boolean          NOT NULL DEFAULT true,
  config                   jsonb            NOT NULL DEFAULT '{}',
  secret_encrypted         text,
  webhook_secret_encrypted text,
  created_at               timestamptz(3)   NOT NULL DEFAULT now(),
  updated_at               timestamptz(3)   NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX payment_gateway_configs_category_provider_key ON payment_gateway_configs (category, provider);
CREATE INDEX payment_gateway_configs_category_active_idx ON payment_gateway_configs (category, is_active);

CREATE TABLE transactions (
  id                 varchar(30)            NOT NULL PRIMARY KEY,
  user_id            varchar(30)            NOT NULL REFERENCES users (id) ON DELETE RESTRICT,
  organization_id    varchar(30)            REFERENCES organizations (id) ON DELETE RESTRICT,
  package_id         varchar(30)            NOT NULL REFERENCES packages (id) ON DELETE RESTRICT,
  category           payment_category       NOT NULL,
  gateway_config_id  varchar(30)            REFERENCES payment_gateway_configs (id) ON DELETE SET NULL,
  currency           varchar(3)             NOT NULL,
  amount             numeric(14, 2)         NOT NULL,
  discount_applied   numeric(14, 2)         NOT NULL DEFAULT 0,
  status             transaction_status     NOT NULL DEFAULT 'PENDING',
  success_source     success_source,
  holds_slot         boolean                NOT NULL DEFAULT false,
  due_at             timestamptz(3)         NOT NULL,
  auto_fail_at       timestamptz(3)         NOT NULL,
  paid_at            timestamptz(3),
  activated_at       timestamptz(3),
  provider_reference varchar(190),
  checkout_url       text,
  bypass_reason      text,
  bypass_admin_id    varchar(30)            REFERENCES users (id) ON DELETE SET NULL,
  bypassed_at        timestamptz(3),
  late_arrival       boolean                NOT NULL DEFAULT false,
  resolution         transaction_resolution,
  resolution_reason  text,
  resolved_by_id     varchar(30)            REFERENCES users (id) ON DELETE SET NULL,
  resolved_at        timestamptz(3),
  created_at         timestamptz(3)         NOT NULL DEFAULT now(),
  updated_at         timestamptz(3)         NOT NULL DEFAULT now()
);
CREATE INDEX transactions_user_created_idx ON transactions (user_id, created_at);
CREATE INDEX transactions_org_created_idx ON transactions (organization_id, created_at);
CREATE INDEX transactions_status_auto_fail_idx ON transactions (status, auto_fail_at);
CREATE INDEX transactions_package_status_idx ON transactions (package_id, status);

CREATE TABLE webhook_events (
  id             varchar(30)          NOT NULL PRIMARY KEY,
  provider       varchar(32)          NOT NULL,
  event_id       varchar(190)         NOT NULL,
  type           varchar(80)          NOT NULL,
  status         webhook_event_status NOT NULL,
  transaction_id varchar(30)          REFERENCES transactions (id) ON DELETE SET NULL,
  payload        jsonb,
  error_message  text,
  received_at    timestamptz(3)       NOT NULL DEFAULT now(),
  processed_at   timestamptz(3),
  duration_ms    integer
);
CREATE UNIQUE INDEX webhook_events_provider_event_key ON webhook_events (provider, event_id);
CREATE INDEX webhook_events_status_received_idx ON webhook_events (status, received_at);

-- migrate:down
DROP TABLE IF EXISTS webhook_events;
DROP TABLE IF EXISTS transactions;
DROP TABLE IF EXISTS payment_gateway_configs;
DROP TABLE IF EXISTS user_credit_balances;
DROP TABLE IF EXISTS packages;
