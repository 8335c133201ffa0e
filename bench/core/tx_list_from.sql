-- The transaction list's statement filtered by a random sample sender (-D addrs=N; page 1,
-- page size 20). The address is computed in place from the sample generator's formula.
\set chain 138
\set lim 20
\set off 0
\set k random(0, :addrs - 1)
SELECT t.chain_id, t.hash, t.block_number, t.transaction_index, t.from_address, t.to_address, t.value, t.gas_price, t.gas_used, t.status, t.created_at, t.timestamp_iso FROM transactions t WHERE t.chain_id = :chain AND from_address = '0x' || substr(md5('a' || :k), 1, 20) || substr(md5('a' || :k || '#'), 1, 20) ORDER BY block_number DESC, transaction_index DESC LIMIT :lim OFFSET :off;
