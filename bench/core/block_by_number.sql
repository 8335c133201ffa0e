-- One block by number, a random block each time (-D blocks=N).
\set chain 138
\set n random(0, :blocks - 1)
SELECT chain_id, number, hash, parent_hash, timestamp, timestamp_iso, miner, transaction_count, gas_used, gas_limit, size, logs_bloom FROM blocks WHERE chain_id = :chain AND number = :n;
