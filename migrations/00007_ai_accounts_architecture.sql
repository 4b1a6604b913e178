-- An account and an own provider key now name their wire format directly;
-- the provider presets become built-in data of the program, so the profile
-- table goes.

-- migrate:up
ALTER TABLE models ADD COLUMN vendor varchar(80) NOT NULL DEFAULT '';

ALTER TABLE ai_accounts
  ADD COLUMN wire_format varchar(32) NOT NULL DEFAULT 'openai-compatible',
  ADD COLUMN strip_body_keys jsonb NOT NULL DEFAULT '[]',
  ADD COLUMN strip_headers jsonb NOT NULL DEFAULT '[]';

UPDATE ai_accounts a
   SET wire_format = CASE
         WHEN a.provider_type IN ('openai', 'openai-compatible', 'anthropic', 'google') THEN a.provider_type
         ELSE COALESCE((SELECT p.wire_format FROM provider_profiles p WHERE p.slug = a.provider_type),
                       'openai-compatible')
       END;

ALTER TABLE ai_accounts DROP COLUMN provider_type;

ALTER TABLE user_provider_keys ADD COLUMN wire_format varchar(32) NOT NULL DEFAULT 'openai-compatible';

UPDATE user_provider_keys k
   SET wire_format = CASE
         WHEN p.slug IN ('openai', 'openai-compatible', 'anthropic', 'google') THEN p.slug
         ELSE COALESCE(p.wire_format, 'openai-compatible')
       END
  FROM provider_profiles p
 WHERE p.id = k.provider_profile_id;

ALTER TABLE user_provider_keys DROP COLUMN provider_profile_id;
DROP INDEX IF EXISTS user_provider_keys_profile_idx;

DROP TABLE provider_profiles;

-- migrate:down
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

-- The profiles are gone, so the restored reference column stays empty and
-- unconstrained.
ALTER TABLE user_provider_keys ADD COLUMN provider_profile_id varchar(30);
ALTER TABLE user_provider_keys DROP COLUMN wire_format;
CREATE INDEX user_provider_keys_profile_idx ON user_provider_keys (provider_profile_id);

ALTER TABLE ai_accounts ADD COLUMN provider_type varchar(32) NOT NULL DEFAULT 'openai-compatible';
UPDATE ai_accounts SET provider_type = wire_format;
ALTER TABLE ai_accounts
  DROP COLUMN wire_format,
  DROP COLUMN strip_body_keys,
  DROP COLUMN strip_headers;

ALTER TABLE models DROP COLUMN vendor;
