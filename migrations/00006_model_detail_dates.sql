-- The admin form now enters the knowledge cut-off and the release date as
-- full dates. Cut-offs stored as a year and month become the first of that
-- month.

-- migrate:up
UPDATE model_details
   SET knowledge_cutoff = knowledge_cutoff || '-01'
 WHERE knowledge_cutoff ~ '^[0-9]{4}-[0-9]{2}$';

ALTER TABLE model_details
  ALTER COLUMN knowledge_cutoff TYPE date USING knowledge_cutoff::date,
  ALTER COLUMN release_date TYPE date USING release_date::date;

-- migrate:down
-- The "-01" days added on the way up stay.
ALTER TABLE model_details
  ALTER COLUMN knowledge_cutoff TYPE varchar(40) USING knowledge_cutoff::text,
  ALTER COLUMN release_date TYPE timestamptz(3) USING release_date::timestamptz;
