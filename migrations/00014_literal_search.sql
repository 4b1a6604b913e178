-- Searches of the admin consoles match the typed text literally: a "%" or
-- "_" in it is that character, not a LIKE wildcard. like_contains gives the
-- pattern "contains this text" with LIKE's escape character (the backslash)
-- placed before every backslash, "%" and "_" of the text, so queries write
-- `column ILIKE like_contains($1)` and never build a pattern themselves.
--
-- The market page lists catalog models by vendor and display name, fifty
-- at a time; the index serves that order without sorting every model.

-- migrate:up
CREATE FUNCTION like_contains(search text) RETURNS text
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  RETURN '%' || replace(replace(replace(search, '\', '\\'), '%', '\%'), '_', '\_') || '%';

CREATE INDEX models_vendor_name_idx ON models (vendor, display_name, id);

-- migrate:down
DROP INDEX IF EXISTS models_vendor_name_idx;
DROP FUNCTION IF EXISTS like_contains(text);
