-- A user has at most one quota row, as a domain has. Before this, two first uses of a user's
-- quota at once could each find no row and make one; the read then answered from whichever row
-- the database yielded first, and rows charged apart gave wrong quota answers.
--
-- Existing duplicates are folded into the user's oldest row (the one the reads most often
-- found), and the others are removed:
-- - Each write of used space or of allowances went to every row of the user, so after the race
--   the rows mostly hold the same values; adding them up would count one charge several times.
--   The kept row therefore takes, for each window (daily: 24 hours, monthly: 720 hours), the
--   latest start among the rows and the largest used amount among the rows whose window was still
--   running when that latest one began (a row without a start counts too: its window has not
--   begun). So the current window keeps at least its largest count, and nothing from a window
--   that has run its course is carried into the new one.
-- - The allowances and the fixed columns (never used for users) stay those of the kept row.
-- - A row that is also a domain's row (both owner columns set; the store never writes such a row)
--   stays the domain's and is no longer the user's, so the domain's counters are not touched.
-- +migrate Up
UPDATE storage_quota SET user_id = NULL
 WHERE domain_id > 0
   AND user_id IN (SELECT user_id FROM storage_quota WHERE user_id > 0 GROUP BY user_id HAVING count(*) > 1);

WITH owners AS (
    SELECT user_id, min(id) AS keep_id, max(daily_started) AS daily_started, max(monthly_started) AS monthly_started
      FROM storage_quota
     WHERE user_id > 0
     GROUP BY user_id
    HAVING count(*) > 1
), folded AS (
    SELECT o.keep_id, o.daily_started, o.monthly_started,
           max(q.daily_used) FILTER (WHERE q.daily_started IS NULL
                                        OR q.daily_started > o.daily_started - interval '24 hours') AS daily_used,
           max(q.monthly_used) FILTER (WHERE q.monthly_started IS NULL
                                          OR q.monthly_started > o.monthly_started - interval '720 hours') AS monthly_used
      FROM owners o
      JOIN storage_quota q ON q.user_id = o.user_id
     GROUP BY o.keep_id, o.daily_started, o.monthly_started
)
UPDATE storage_quota q
   SET daily_started = f.daily_started, daily_used = f.daily_used,
       monthly_started = f.monthly_started, monthly_used = f.monthly_used
  FROM folded f
 WHERE q.id = f.keep_id;

DELETE FROM storage_quota q
 USING (SELECT user_id, min(id) AS keep_id FROM storage_quota WHERE user_id > 0 GROUP BY user_id HAVING count(*) > 1) d
 WHERE q.user_id = d.user_id AND q.id <> d.keep_id;

CREATE UNIQUE INDEX storage_quota_unique_user ON storage_quota (user_id) WHERE user_id IS NOT NULL AND user_id > 0;

-- +migrate Down
DROP INDEX storage_quota_unique_user;
