-- The request log: one row for each call the gateway answered with an
-- error of its own instead of an upstream's answer. Such a call writes no
-- usage row, so without it the failure would be seen nowhere.

-- name: InsertApiRequestLog :exec
-- params: id text, request_id text, user_id text?, api_key_id text?, model_slug text?, organization_id text?
-- params: ai_account_id text?, status int32, error_code text?, error_type text?, message text?, streamed bool
-- The model is the name the caller asked for, cut to the column's width.
INSERT INTO api_request_logs (id, request_id, user_id, api_key_id, model_slug, organization_id, ai_account_id,
                              status, ok, error_code, error_type, message, streamed)
VALUES ($1, $2, $3, $4, left($5, 64), $6, $7, $8, false, $9, $10, $11, $12);
