-- One transaction by hash, a random one each time (-D txs=N). pgbench has no text
-- variables, so the hash is computed in place from the sample generator's formula.
\set chain 138
\set i random(0, :txs - 1)
SELECT chain_id, hash, block_number, block_hash, transaction_index, from_address, to_address, value, gas_price, max_fee_per_gas, max_priority_fee_per_gas, gas_limit, gas_used, nonce, input_data, status, contract_address, cumulative_gas_used, effective_gas_price, created_at, timestamp_iso FROM transactions WHERE chain_id = :chain AND hash = '0x' || md5('tx' || :i) || md5('tx' || :i || '#');
