-- The transaction list's statement without filters (page 1, page size 20), parameters as
-- the server sends them.
\set chain 138
\set lim 20
\set off 0
SELECT t.chain_id, t.hash, t.block_number, t.transaction_index, t.from_address, t.to_address, t.value, t.gas_price, t.gas_used, t.status, t.created_at, t.timestamp_iso FROM transactions t WHERE t.chain_id = :chain ORDER BY block_number DESC, transaction_index DESC LIMIT :lim OFFSET :off;
