-- The two statements of one track-2 address-history page (page 1, limit 20), with the
-- address as a parameter (-D addr=0x...), as the server sends them.
\set chain 138
SELECT hash, from_address, to_address, value, block_number, timestamp, status FROM transactions WHERE chain_id = :chain AND (from_address = :addr OR to_address = :addr) ORDER BY block_number DESC, timestamp DESC LIMIT 20 OFFSET 0;
SELECT COUNT(*) FROM transactions WHERE chain_id = :chain AND (from_address = :addr OR to_address = :addr);
