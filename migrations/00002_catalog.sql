-- The model catalog: models with their rates and details, upstream accounts,
-- the routes of a model through an account, and the history of rate changes.

-- migrate:up
CREATE TABLE models (
  id             varchar(30)    NOT NULL PRIMARY KEY,
  slug           varchar(64)    NOT NULL UNIQUE,
  display_name   varchar(120)   NOT NULL,
  description    text,
  active         boolean        NOT NULL DEFAULT true,
  rate_in        numeric(18, 6) NOT NULL DEFAULT 0,
  rate_out       numeric(18, 6) NOT NULL DEFAULT 0,
  rate_per_image numeric(18, 6) NOT NULL DEFAULT 0,
  created_at     timestamptz(3) NOT NULL DEFAULT now(),
  updated_at     timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX models_active_idx ON models (active);

CREATE TABLE model_details (
  id                varchar(30)        NOT NULL PRIMARY KEY,
  model_id          varchar(30)        NOT NULL UNIQUE REFERENCES models (id) ON DELETE CASCADE,
  context_window    integer,
  max_output_tokens integer,
  parameter_count   numeric(18, 3),
  license           varchar(80),
  knowledge_cutoff  varchar(40),
  release_date      timestamptz(3),
  documentation_url varchar(255),
  icon              varchar(120),
  capabilities      model_capability[] NOT NULL DEFAULT '{}',
  created_at        timestamptz(3)     NOT NULL DEFAULT now(),
  updated_at        timestamptz(3)     NOT NULL DEFAULT now()
);

CREATE TABLE model_rate_history (
  id             varchar(30)        NOT NULL PRIMARY KEY,
  model_id       varchar(30)        NOT NULL REFERENCES models (id) ON DELETE CASCADE,
  rate_in        numeric(18, 6)     NOT NULL,
  rate_out       numeric(18, 6)     NOT NULL,
  rate_per_image numeric(18, 6)     NOT NULL DEFAULT 0,
  source         rate_change_source NOT NULL,
  changed_by     varchar(30),
  effective_at   timestamptz(3)     NOT NULL DEFAULT now()
);
CREATE INDEX model_rate_history_model_effective_idx ON model_rate_history (model_id, effective_at);

CREATE TABLE ai_accounts (
  id             varchar(30)       NOT NULL PRIMARY KEY,
  name           varchar(120)      NOT NULL,
  provider_type  varchar(32)       NOT NULL,
  base_url       varchar(255),
  api_key        text              NOT NULL,
  status         ai_account_status NOT NULL DEFAULT 'ACTIVE',
  icon           varchar(120),
  custom_headers jsonb             NOT NULL DEFAULT '{}',
  circuit_state  circuit_state     NOT NULL DEFAULT 'CLOSED',
  cooldown_until timestamptz(3),
  failure_count  integer           NOT NULL DEFAULT 0,
  last_error_at  timestamptz(3),
  last_error     varchar(255),
  request_count  integer           NOT NULL DEFAULT 0,
  last_used_at   timestamptz(3),
  created_at     timestamptz(3)    NOT NULL DEFAULT now(),
  updated_at     timestamptz(3)    NOT NULL DEFAULT now()
);
CREATE INDEX ai_accounts_status_idx ON ai_accounts (status);

CREATE TABLE ai_account_models (
  id              varchar(30)    NOT NULL PRIMARY KEY,
  ai_account_id   varchar(30)    NOT NULL REFERENCES ai_accounts (id) ON DELETE CASCADE,
  model_id        varchar(30)    NOT NULL REFERENCES models (id) ON DELETE CASCADE,
  remote_model_id varchar(120)   NOT NULL,
  active          boolean        NOT NULL DEFAULT true,
  custom_headers  jsonb          NOT NULL DEFAULT '{}',
  rate_in         numeric(18, 6),
  rate_out        numeric(18, 6),
  rate_per_image  numeric(18, 6),
  created_at      timestamptz(3) NOT NULL DEFAULT now(),
  updated_at      timestamptz(3) NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX ai_account_models_account_model_key ON ai_account_models (ai_account_id, model_id);
CREATE INDEX ai_account_models_model_id_idx ON ai_account_models (model_id);

-- ai_account_id and model_id are copies taken when the row is written, not
-- references: only the route's own deletion removes its history.
CREATE TABLE mapping_rate_history (
  id             varchar(30)        NOT NULL PRIMARY KEY,
  mapping_id     varchar(30)        NOT NULL REFERENCES ai_account_models (id) ON DELETE CASCADE,
  ai_account_id  varchar(30)        NOT NULL,
  model_id       varchar(30)        NOT NULL,
  rate_in        numeric(18, 6),
  rate_out       numeric(18, 6),
  rate_per_image numeric(18, 6),
  source         rate_change_source NOT NULL,
  changed_by     varchar(30),
  effective_at   timestamptz(3)     NOT NULL DEFAULT now()
);
CREATE INDEX mapping_rate_history_model_effective_idx ON mapping_rate_history (model_id, effective_at);
CREATE INDEX mapping_rate_history_mapping_effective_idx ON mapping_rate_history (mapping_id, effective_at);
CREATE INDEX mapping_rate_history_account_effective_idx ON mapping_rate_history (ai_account_id, effective_at);

CREATE TABLE provider_profiles (
  id                   varchar(30)    NOT NULL PRIMARY KEY,
  slug                 varchar(32)    NOT NULL UNIQUE,
  label                varchar(80)    NOT NULL,
  wire_format          varchar(32)    NOT NULL DEFAULT 'openai-compatible',
  default_base_url     varchar(255)   NOT NULL DEFAULT '',
  key_hint             varchar(160)   NOT NULL DEFAULT '',
  remote_model_example varchar(120)   NOT NULL DEFAULT '',
  icon                 varchar(120),
  extra_headers        jsonb          NOT NULL DEFAULT '{}',
  builtin              boolean        NOT NULL DEFAULT false,
  active               boolean        NOT NULL DEFAULT true,
  created_at           timestamptz(3) NOT NULL DEFAULT now(),
  updated_at           timestamptz(3) NOT NULL DEFAULT now()
);
CREATE INDEX provider_profiles_active_idx ON provider_profiles (active);

-- migrate:down
DROP TABLE IF EXISTS provider_profiles;
DROP TABLE IF EXISTS mapping_rate_history;
DROP TABLE IF EXISTS ai_account_models;
DROP TABLE IF EXISTS ai_accounts;
DROP TABLE IF EXISTS model_rate_history;
DROP TABLE IF EXISTS model_details;
DROP TABLE IF EXISTS models;
