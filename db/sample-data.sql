-- Fills a freshly loaded schema with a small, consistent sample chain.
--   psql -v ON_ERROR_STOP=1 [-v blocks=5000 -v txs=20000 -v addrs=2000] -f db/sample-data.sql
-- The newest block is stamped with the current time, so 24-hour windows have data.
-- Addresses of the indexed tables are lower-case; operator addresses are EIP-55 (the
-- well-known dev-node accounts, so a local wallet can sign in with their keys).

\if :{?chain_id}
\else
\set chain_id 138
\endif
\if :{?blocks}
\else
\set blocks 5000
\endif
\if :{?txs}
\else
\set txs 20000
\endif
\if :{?addrs}
\else
\set addrs 2000
\endif
\if :{?tokens}
\else
\set tokens 20
\endif
\if :{?bridge_rows}
\else
\set bridge_rows 600
\endif

\set ON_ERROR_STOP 1
BEGIN;

CREATE FUNCTION pg_temp.hex64(seed text) RETURNS text LANGUAGE sql IMMUTABLE AS
$$ SELECT '0x' || md5(seed) || md5(seed || '#') $$;
CREATE FUNCTION pg_temp.addr(kind text, k bigint) RETURNS text LANGUAGE sql IMMUTABLE AS
$$ SELECT '0x' || substr(md5(kind || k), 1, 20) || substr(md5(kind || k || '#'), 1, 20) $$;
CREATE FUNCTION pg_temp.block_time(n bigint, total bigint) RETURNS timestamp LANGUAGE sql STABLE AS
$$ SELECT date_trunc('second', now() AT TIME ZONE 'UTC') - make_interval(secs => (total - 1 - n) * 2) $$;

-- Transactions: spread evenly over the blocks, a few per block.
CREATE TEMP TABLE sample_params AS
SELECT :chain_id::bigint AS chain_id, :blocks::bigint AS blocks, :txs::bigint AS txs,
       :addrs::bigint AS addrs, :tokens::bigint AS tokens,
       GREATEST(1, ceil(:txs::numeric / :blocks))::bigint AS per_block;

INSERT INTO transactions (chain_id, hash, block_number, block_hash, transaction_index, from_address,
                          to_address, value, gas_price, max_fee_per_gas, max_priority_fee_per_gas,
                          gas_limit, gas_used, nonce, input_data, status, contract_address,
                          cumulative_gas_used, effective_gas_price, timestamp, timestamp_iso, created_at)
SELECT p.chain_id,
       pg_temp.hex64('tx' || i),
       b,
       pg_temp.hex64('block' || b),
       ti,
       pg_temp.addr('a', (i * 7919) % p.addrs),
       CASE WHEN i % 500 = 0 THEN NULL
            WHEN i % 3 = 0 THEN pg_temp.addr('token', (i / 3) % p.tokens)
            ELSE pg_temp.addr('a', (i * 104729 + 13) % p.addrs) END,
       CASE WHEN i % 3 = 0 THEN 0 ELSE ((i % 997) + 1)::numeric * 1000000000000000 END,
       (1 + i % 50) * 1000000000,
       CASE WHEN i % 4 = 0 THEN NULL ELSE (2 + i % 50) * 1000000000 END,
       CASE WHEN i % 4 = 0 THEN NULL ELSE 1000000000 END,
       CASE WHEN i % 500 = 0 THEN 3000000 WHEN i % 3 = 0 THEN 90000 ELSE 21000 END,
       CASE WHEN i % 500 = 0 THEN 1250000 + i % 1000 WHEN i % 3 = 0 THEN 51000 + i % 5000 ELSE 21000 END,
       i / p.addrs,
       CASE WHEN i % 500 = 0 THEN '0x60806040' || md5('code' || i)
            WHEN i % 3 = 0 THEN '0xa9059cbb' || lpad(substr(pg_temp.addr('a', (i * 104729 + 13) % p.addrs), 3), 64, '0')
                                || lpad(to_hex(((i % 997) + 1) * 1000), 64, '0')
            ELSE '0x' END,
       CASE WHEN i % 37 = 0 THEN 0 ELSE 1 END,
       CASE WHEN i % 500 = 0 THEN pg_temp.addr('contract', i / 500) END,
       21000 * (ti + 1),
       (1 + i % 50) * 1000000000,
       pg_temp.block_time(b, p.blocks),
       to_char(pg_temp.block_time(b, p.blocks), 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
       pg_temp.block_time(b, p.blocks)
FROM sample_params p,
     generate_series(0, p.txs - 1) AS i,
     LATERAL (SELECT LEAST(i / p.per_block, p.blocks - 1) AS b) bn,
     LATERAL (SELECT i - bn.b * p.per_block AS ti) ix;

INSERT INTO blocks (chain_id, number, hash, parent_hash, timestamp, timestamp_iso, miner,
                    transaction_count, gas_used, gas_limit, size, logs_bloom, base_fee_per_gas)
SELECT p.chain_id, n,
       pg_temp.hex64('block' || n),
       CASE WHEN n = 0 THEN '0x' || repeat('0', 64) ELSE pg_temp.hex64('block' || (n - 1)) END,
       pg_temp.block_time(n, p.blocks),
       to_char(pg_temp.block_time(n, p.blocks), 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
       pg_temp.addr('validator', n % 5),
       COALESCE(t.cnt, 0),
       COALESCE(t.gas, 0),
       30000000,
       540 + COALESCE(t.cnt, 0) * 180,
       '0x' || repeat('0', 512),
       1000000000
FROM sample_params p
CROSS JOIN generate_series(0, p.blocks - 1) AS n
LEFT JOIN (SELECT block_number, COUNT(*) AS cnt, SUM(gas_used) AS gas
           FROM transactions GROUP BY block_number) t ON t.block_number = n;

-- A call into another account for every tenth transfer.
INSERT INTO internal_transactions (chain_id, transaction_hash, trace_address, block_number, from_address,
                                   to_address, value, call_type, timestamp)
SELECT t.chain_id, t.hash, '0', t.block_number, t.to_address,
       pg_temp.addr('a', (t.nonce * 31 + t.transaction_index) % p.addrs),
       t.value / 10, 'call', t.timestamp
FROM transactions t, sample_params p
WHERE t.to_address IS NOT NULL AND t.value > 0 AND t.block_number % 10 = 0;

-- Every third transaction calls transfer() on a token contract.
INSERT INTO token_transfers (chain_id, transaction_hash, log_index, block_number, token_contract,
                             from_address, to_address, value, timestamp)
SELECT t.chain_id, t.hash, 0, t.block_number, t.to_address, t.from_address,
       '0x' || substr(t.input_data, 35, 40),
       ('x' || substr(t.input_data, 75 + 48, 16))::bit(64)::bigint::numeric * 1000000000000,
       t.timestamp
FROM transactions t
WHERE t.input_data LIKE '0xa9059cbb%';

-- Every holder received a starting grant, so balances stay positive for most.
INSERT INTO token_balances (address, chain_id, token_contract, balance, last_updated_block, last_updated_timestamp)
SELECT holder, p.chain_id, token,
       GREATEST(SUM(delta) + 1000000000000000000000, 0), MAX(block_number), MAX(ts)
FROM sample_params p,
     LATERAL (
       SELECT to_address AS holder, token_contract AS token, value AS delta, block_number, timestamp AS ts
       FROM token_transfers
       UNION ALL
       SELECT from_address, token_contract, -value, block_number, timestamp FROM token_transfers
     ) moves
GROUP BY holder, p.chain_id, token;
-- A few emptied balances, which readers must leave out.
UPDATE token_balances SET balance = 0 WHERE md5(address || token_contract) LIKE '00%';

INSERT INTO addresses (address, chain_id, tx_count_sent, tx_count_received, total_sent_wei,
                       total_received_wei, first_seen_block, last_seen_block)
SELECT address, (SELECT chain_id FROM sample_params), SUM(sent), SUM(received), SUM(sent_wei),
       SUM(received_wei), MIN(block_number), MAX(block_number)
FROM (
  SELECT from_address AS address, 1 AS sent, 0 AS received, value AS sent_wei, 0::numeric AS received_wei, block_number
  FROM transactions
  UNION ALL
  SELECT to_address, 0, 1, 0, value, block_number FROM transactions WHERE to_address IS NOT NULL
) moves
GROUP BY address;

INSERT INTO contracts (chain_id, address, name, creator_address, creation_tx_hash, verified)
SELECT p.chain_id, pg_temp.addr('token', k), 'Sample Token ' || k, pg_temp.addr('a', k), pg_temp.hex64('deploy' || k), true
FROM sample_params p, generate_series(0, p.tokens - 1) AS k;
INSERT INTO contracts (chain_id, address, name, creator_address, creation_tx_hash, verified)
SELECT chain_id, contract_address, NULL, from_address, hash, false
FROM transactions WHERE contract_address IS NOT NULL;

INSERT INTO address_labels (chain_id, address, label, label_type)
SELECT p.chain_id, pg_temp.addr('validator', k), 'Validator ' || (k + 1), 'public'
FROM sample_params p, generate_series(0, 4) AS k;
INSERT INTO address_labels (chain_id, address, label, label_type)
SELECT p.chain_id, pg_temp.addr('token', k), 'Sample Token ' || k, 'public'
FROM sample_params p, generate_series(0, p.tokens - 1) AS k;
INSERT INTO address_labels (chain_id, address, label, label_type)
SELECT p.chain_id, pg_temp.addr('a', k), 'Watched wallet ' || k, 'private'
FROM sample_params p, generate_series(0, 9) AS k;

INSERT INTO address_tags (chain_id, address, tag)
SELECT p.chain_id, pg_temp.addr('token', k), tag
FROM sample_params p, generate_series(0, p.tokens - 1) AS k, unnest(ARRAY['token', 'erc20']) AS tag;
INSERT INTO address_tags (chain_id, address, tag)
SELECT p.chain_id, pg_temp.addr('a', k), CASE WHEN k % 2 = 0 THEN 'exchange' ELSE 'whale' END
FROM sample_params p, generate_series(0, 19) AS k;

INSERT INTO analytics_flows (chain_id, from_address, to_address, token_contract, total_amount,
                             transfer_count, first_seen, last_seen)
SELECT chain_id, from_address, to_address, token_contract, SUM(value), COUNT(*), MIN(timestamp), MAX(timestamp)
FROM token_transfers
GROUP BY chain_id, from_address, to_address, token_contract;

-- Bridge transfers over the last two days between this chain and its neighbours.
INSERT INTO analytics_bridge_history (chain_from, chain_to, token_contract, transaction_hash, amount, timestamp)
SELECT CASE WHEN k % 2 = 0 THEN 138 ELSE other END,
       CASE WHEN k % 2 = 0 THEN other ELSE 138 END,
       pg_temp.addr('token', k % 3),
       pg_temp.hex64('bridge' || k),
       ((k % 89) + 1)::numeric * 100000000000000000,
       date_trunc('second', now() AT TIME ZONE 'UTC') - make_interval(secs => k * 172800.0 / :bridge_rows)
FROM generate_series(0, :bridge_rows - 1) AS k,
     LATERAL (SELECT (ARRAY[1, 137, 56, 42161, 10])[1 + (k / 2) % 5] AS other) o;

-- Operators: the dev node's first accounts, EIP-55 checksummed.
INSERT INTO operator_roles (address, track_level, approved, approved_by, approved_at) VALUES
  ('0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266', 4, true, 'genesis', now()),
  ('0x70997970C51812dc3A010C7d01b50e0d17dc79C8', 3, true, 'genesis', now()),
  ('0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC', 2, true, 'genesis', now()),
  ('0x90F79bf6EB2c4f870365E785982E1f101E93b906', 4, false, NULL, NULL);
INSERT INTO operator_ip_whitelist (operator_address, ip_address, description) VALUES
  ('0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266', '127.0.0.1', 'local IPv4'),
  ('0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266', '::1', 'local IPv6');
INSERT INTO operator_events (event_type, chain_id, operator_address, target_resource, action, details,
                             ip_address, user_agent, created_at) VALUES
  ('validator_read', 138, '0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266', 'validators', 'list',
   '{"count":5}', '127.0.0.1', 'curl/8.0', now() - interval '2 hours'),
  ('config_read', 138, '0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266', 'config', 'read',
   '{}', '::1', 'curl/8.0', now() - interval '1 hour');

COMMIT;

REFRESH MATERIALIZED VIEW token_distribution;
ANALYZE blocks, transactions, internal_transactions, token_transfers, token_balances, addresses,
        address_labels, address_tags, contracts, analytics_flows, analytics_bridge_history, token_distribution;
