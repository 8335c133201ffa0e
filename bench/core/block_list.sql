-- The block list's statement (page 1, page size 20), parameters as the server sends them.
\set chain 138
\set lim 20
\set off 0
SELECT chain_id, number, hash, timestamp, timestamp_iso, miner, transaction_count, gas_used, gas_limit FROM blocks WHERE chain_id = :chain ORDER BY number DESC LIMIT :lim OFFSET :off;
