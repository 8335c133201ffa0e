-- The least a statement costs: the yardstick of the health check, which pings the database.
-- The \set is there for pgbench's transaction log: a script that starts with a statement
-- gets most of its logged latencies as 0 (a stale clock reading), one that starts with a
-- meta command gets them right.
\set chain 138
SELECT 1;
