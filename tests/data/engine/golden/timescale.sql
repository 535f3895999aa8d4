-- count per camera, ordered
SELECT "camera_id",count("id") AS n FROM events WHERE events."domain__id" IN (?,?) GROUP BY "camera_id" ORDER BY "camera_id" ASC
args: 1, 2

-- sum, avg, max, min per detector type
SELECT "detector_type",sum("recognition_quality") AS s,avg("recognition_quality")::real AS a,max("detector_face_age") AS mx,min("detector_face_age") AS mn FROM events WHERE events."domain__id" IN (?,?) GROUP BY "detector_type"
args: 1, 2

-- count of distinct objects
SELECT count(DISTINCT "detector_quorvex_object_id") AS objects FROM events WHERE events."domain__id" IN (?,?)
args: 1, 2

-- last value up to each row's peers
SELECT last_value("recognition_quality") over (order by "recognition_quality") AS lv FROM events WHERE events."domain__id" IN (?,?) AND events."camera_id"=?
args: 1, 2, "cam4"

-- the latest time in a zone three hours east
SELECT ((max("time_utc"))::timestamp AT TIME ZONE 'UTC') AT TIME ZONE 'Europe/Moscow' AS last FROM events WHERE events."domain__id" IN (?,?) AND events."camera_id"=?
args: 1, 2, "cam2"

-- dates and hours in Tokyo
SELECT (((time_utc)::timestamp AT TIME ZONE 'UTC') AT TIME ZONE 'Asia/Tokyo')::date AS "date",EXTRACT(HOUR FROM ((time_utc)::timestamp AT TIME ZONE 'UTC') AT TIME ZONE 'Asia/Tokyo')::integer AS "hour",count("id") AS n FROM events WHERE events."domain__id" IN (?,?) GROUP BY (((time_utc)::timestamp AT TIME ZONE 'UTC') AT TIME ZONE 'Asia/Tokyo')::date,EXTRACT(HOUR FROM ((time_utc)::timestamp AT TIME ZONE 'UTC') AT TIME ZONE 'Asia/Tokyo')::integer
args: 1, 2

-- having more than two hundred per camera
SELECT "camera_id",count("id") AS n FROM events WHERE events."domain__id" IN (?,?) GROUP BY "camera_id" HAVING count("id")>?
args: 1, 2, 200

-- ordered by a number, paged
SELECT "id","recognition_quality" FROM events WHERE events."domain__id" IN (?,?) ORDER BY CAST("recognition_quality" AS NUMERIC) DESC,"id" ASC,events.tableoid,events.ctid LIMIT ? OFFSET ?
args: 1, 2, 7, 11

-- ordered by a number with fractions
SELECT "id","recognition_quality" FROM events WHERE events."domain__id" IN (?,?) ORDER BY CAST("recognition_quality" AS NUMERIC) ASC,"id" ASC,events.tableoid,events.ctid LIMIT ?
args: 1, 2, 60

-- limit alone
SELECT "id" FROM events WHERE events."domain__id" IN (?,?) ORDER BY "id" DESC,events.tableoid,events.ctid LIMIT ?
args: 1, 2, 4

-- distinct cameras
SELECT DISTINCT "camera_id" FROM events WHERE events."domain__id" IN (?,?)
args: 1, 2

-- distinct objects counted per camera (deduplicated before aggregation)
SELECT "sub"."camera" AS camera,"sub"."n" AS n FROM (SELECT "camera_id" AS camera,count("id") AS n FROM (SELECT DISTINCT ON ("detector_quorvex_object_id") "detector_quorvex_object_id","camera_id","id" FROM events WHERE events."domain__id" IN (?,?)) AS deduplicated GROUP BY "camera_id") AS sub
args: 1, 2

-- built-in functions and an expression
SELECT "id",extract(isodow from "time_utc") AS dow,floor(extract(epoch from "time_utc")/60) AS minutes,coalesce("detector_listedItem_matched_event_time_utc", to_timestamp(0)) AS matched,"detector_face_age"+"object_count" AS total FROM events WHERE events."domain__id" IN (?,?) AND events."camera_id"=?
args: 1, 2, "cam7"

-- an interval and a composite field
SELECT "id", INTERVAL '5 day' as iv,"date","hour" FROM events WHERE events."domain__id" IN (?,?) AND events."camera_id"=?
args: 1, 2, "cam3"

-- downsampled to ten points
SELECT time as "time_utc", value as "recognition_quality" FROM unnest((SELECT lttb("time_utc", "recognition_quality", 10) FROM (SELECT "time_utc","recognition_quality" FROM events WHERE events."domain__id" IN (?,?) AND events."camera_id"=?) AS downsampled))
args: 1, 2, "cam5"

-- downsampling six rows to a hundred points keeps the six
SELECT time as "time_utc", value as "recognition_quality" FROM unnest((SELECT lttb("time_utc", "recognition_quality", 100) FROM (SELECT "time_utc","recognition_quality" FROM events WHERE events."domain__id" IN (?,?) AND events."detector_face_age"=? AND events."detector_quorvex_object_id"=?) AS downsampled))
args: 1, 2, 15, 15

-- filter camera eq
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."camera_id"=?
args: 1, 2, "cam3"

-- filter camera neq
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."camera_id"<>?
args: 1, 2, "cam3"

-- filter recognition.quality gt
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."recognition_quality">?
args: 1, 2, 20

-- filter recognition.quality lt
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."recognition_quality"<?
args: 1, 2, 2.5

-- filter detector.face.age gte
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."detector_face_age">=?
args: 1, 2, 70

-- filter detector.face.age lte
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."detector_face_age"<=?
args: 1, 2, 3

-- filter camera in
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."camera_id" IN (?,?)
args: 1, 2, "cam1", "cam2"

-- filter camera nin
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."camera_id" NOT IN (?,?)
args: 1, 2, "cam1", "cam2"

-- filter camera in
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?)
args: 1, 2

-- filter camera.group in
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND string_to_array(events."camera_group_id", '') && ARRAY [?,?]
args: 1, 2, "g1", "g10"

-- filter detector.lpr.plate like
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."detector_lpr_plate" LIKE ?
args: 1, 2, "K10E3"

-- filter detector.lpr.plate like
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND lower(events."detector_lpr_plate") LIKE lower(?)
args: 1, 2, "k%e_"

-- filter detector.lpr.plate like
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND lower(events."detector_lpr_plate") LIKE lower(?)
args: 1, 2, "x\\_y\\%%"

-- filter detector.lpr.plate notlike
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND lower(events."detector_lpr_plate") NOT LIKE lower(?)
args: 1, 2, "%E%"

-- filter detector.lpr.plate isnull
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."detector_lpr_plate" IS NULL
args: 1, 2

-- filter detector.lpr.plate isnotnull
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."detector_lpr_plate" IS NOT NULL
args: 1, 2

-- filter detector.lpr.plate isnulloreq
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND (events."detector_lpr_plate" IS NULL OR events."detector_lpr_plate" = ?)
args: 1, 2, "zz top3"

-- filter detector.lpr.plate contains
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND (events."detector_lpr_plate" ~* ?)=true
args: 1, 2, "a\\.b"

-- filter detector.lpr.plate contains
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND (events."detector_lpr_plate" ~* ?)=true
args: 1, 2, "\\(2"

-- filter detector.lpr.plate notcontains
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND (events."detector_lpr_plate" ~* ?)=false
args: 1, 2, "a\\.b"

-- filter detector.lpr.plate contains
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND (events."detector_lpr_plate" ~* ?)=true
args: 1, 2, "\\[\"K10E3\"\\]"

-- filter detector.lpr.plate containsor
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."detector_lpr_plate" ~* ANY(ARRAY[?, ?, ?])
args: 1, 2, "ZZ", "k\\(", "\\*"

-- filter detector.lpr.plate containsand
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND (SELECT bool_and(events."detector_lpr_plate" ~* pattern) FROM unnest(ARRAY[?, ?]) AS pattern)
args: 1, 2, "x", "%"

-- filter detector.face.age gt
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."detector_face_age" > "object_count"
args: 1, 2

-- a search phrase over two fields beside the caller's own clause
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events."detector_type"=? AND (CAST(events."camera_id" AS TEXT) LIKE ? OR CAST(events."detector_lpr_plate" AS TEXT) LIKE ?)
args: 1, 2, "plateRecognized", "%1%", "%1%"

-- a status of the event, read from the status view
SELECT count("id") AS n FROM events_status WHERE events_status."domain__id" IN (?,?) AND events_status."status_event_id" IS NOT NULL
args: 1, 2

-- today includes its last half second
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events.time_utc >= '<time>' AND events.time_utc < '<time>'
args: 1, 2

-- today in Moscow
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events.time_utc >= '<time>' AND events.time_utc < '<time>'
args: 1, 2

-- yesterday
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events.time_utc >= '<time>' AND events.time_utc < '<time>'
args: 1, 2

-- this week
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events.time_utc >= '<time>' AND events.time_utc < '<time>'
args: 1, 2

-- previous month
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events.time_utc >= '<time>' AND events.time_utc < '<time>'
args: 1, 2

-- last 7 days
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND events.time_utc >= timezone('UTC', now()) - INTERVAL '1 week' AND events.time_utc <= timezone('UTC', now())
args: 1, 2

-- forever
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?)
args: 1, 2

-- user-defined bounds, both inclusive
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND date_trunc('second', events.time_utc) >= date_trunc('second', ?::timestamp) AND date_trunc('second', events.time_utc) <= date_trunc('second', ?::timestamp)
args: 1, 2, <time>, <time>

-- left join of the tenant's alerts
SELECT "events"."camera_id" AS camera,"al"."severity" AS severity FROM events LEFT JOIN (SELECT * FROM alerts WHERE alerts."domain__id" IN (?,?)) "al" ON "events"."camera_id"="al"."camera_id" WHERE events."domain__id" IN (?,?) AND events."detector_face_age"=?
args: 1, 2, 1, 2, 7

-- inner join with a condition group
SELECT count("events"."id") AS n FROM events INNER JOIN (SELECT * FROM alerts WHERE alerts."domain__id" IN (?,?)) "alerts" ON ("events"."camera_id"="alerts"."camera_id" AND "events"."domain__id"="alerts"."domain__id") WHERE events."domain__id" IN (?,?)
args: 1, 2, 1, 2

-- right join keeps only the tenant's rows
SELECT count("events"."id") AS n FROM events RIGHT JOIN (SELECT * FROM alerts WHERE alerts."domain__id" IN (?,?)) "alerts" ON "events"."camera_id"="alerts"."camera_id" WHERE events."domain__id" IN (?,?) AND events."detector_face_age"<?
args: 1, 2, 1, 2, 3

-- join of a sub-query
SELECT count("events"."id") AS n FROM events INNER JOIN (SELECT "camera_id",max("time_utc") AS latest FROM alerts WHERE alerts."domain__id" IN (?,?) GROUP BY "camera_id") AS la ON "events"."camera_id"="la"."camera_id" AND "events"."time_utc"<"la"."latest" WHERE events."domain__id" IN (?,?)
args: 1, 2, 1, 2

-- cameras in the set of high alerts
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND "camera_id" IN (SELECT "camera_id" FROM alerts WHERE alerts."domain__id" IN (?,?) AND alerts."severity"=?)
args: 1, 2, 1, 2, "high"

-- cameras outside the set
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND "camera_id" NOT IN (SELECT "camera_id" FROM alerts WHERE alerts."domain__id" IN (?,?) AND alerts."severity"=?)
args: 1, 2, 1, 2, "high"

-- a domain equal to a one-row set
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?,?) AND "domain__id" = (SELECT max("domain__id") AS d FROM alerts WHERE alerts."domain__id" IN (?,?) AND alerts."severity"=?)
args: 1, 2, 1, 2, "low"

-- latest value of each camera through a set of two fields
SELECT DISTINCT "events"."camera_id" AS key,"events"."time_utc" FROM events WHERE events."domain__id" IN (?,?) AND ("camera_id","time_utc") IN (SELECT "camera_id",max("time_utc") AS max_time FROM events WHERE events."domain__id" IN (?,?) GROUP BY "camera_id")
args: 1, 2, 1, 2

-- team B sees its own domain only
SELECT count("id") AS n FROM events WHERE events."domain__id" IN (?)
args: 3

-- statuses by team and domains
SELECT "status",count("event_id") AS n FROM statuses WHERE statuses."team__id"=? AND statuses."domain__id" IN (?,?) GROUP BY "status"
args: "aaaaaaaa-0000-4000-8000-000000000001", 1, 2

-- audit events by team
SELECT "event_type",count("id") AS n FROM audit_events WHERE audit_events."team__id"=? GROUP BY "event_type"
args: "aaaaaaaa-0000-4000-8000-000000000001"

-- events joined to audit events read the team's audit entries only
SELECT count("events"."id") AS n FROM events INNER JOIN (SELECT * FROM audit_events WHERE audit_events."team__id"=?) "au" ON "events"."domain__id"="au"."domain__id" WHERE events."domain__id" IN (?,?)
args: "aaaaaaaa-0000-4000-8000-000000000001", 1, 2

-- latest events time

			SELECT
				domain__id,
				type,
				MAX(time_utc) AS latest_event_time_utc
			FROM events
			WHERE domain__id = ?
			GROUP BY
				domain__id,
				type
UNION ALL

			SELECT
				domain__id,
				type,
				MAX(time_utc) AS latest_event_time_utc
			FROM alerts
			WHERE domain__id = ?
			GROUP BY
				domain__id,
				type
UNION ALL

			SELECT
				domain__id,
				type,
				MAX(time_utc) AS latest_event_time_utc
			FROM pos_events
			WHERE domain__id = ?
			GROUP BY
				domain__id,
				type
UNION ALL

			SELECT
				domain__id,
				type,
				MAX(time_utc) AS latest_event_time_utc
			FROM audit_events
			WHERE domain__id = ?
			GROUP BY
				domain__id,
				type
UNION ALL

			SELECT
				domain__id,
				type,
				MAX(time_utc) AS latest_event_time_utc
			FROM psim_events
			WHERE domain__id = ?
			GROUP BY
				domain__id,
				type
UNION ALL

			SELECT
				domain__id,
				type,
				MAX(time_utc) AS latest_event_time_utc
			FROM acfa_events
			WHERE domain__id = ?
			GROUP BY
				domain__id,
				type
UNION ALL

			SELECT
				domain__id,
				type,
				MAX(time_utc) AS latest_event_time_utc
			FROM analyzer_events
			WHERE domain__id = ?
			GROUP BY
				domain__id,
				type
