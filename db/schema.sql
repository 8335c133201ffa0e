-- Schema of the indexed chain database read by the explorer API, plus the API's own
-- tables (sign-in nonces, operator roles, whitelist and audit events).
--
-- Time columns of the indexed tables are `timestamp` without a zone and hold UTC
-- wall-clock times (clusters run with timezone = 'UTC', so NOW() comparisons agree).
-- The API's own tables keep instants as `timestamptz`.
-- Amounts are numeric(78,0): any uint256 fits. Only key columns are NOT NULL, since the
-- indexer fills some columns after the row first lands.

CREATE TABLE blocks (
    chain_id          bigint    NOT NULL,
    number            bigint    NOT NULL,
    hash              text      NOT NULL,
    parent_hash       text,
    timestamp         timestamp,
    timestamp_iso     text,
    miner             text,
    transaction_count bigint    DEFAULT 0,
    gas_used          bigint,
    gas_limit         bigint,
    size              bigint,
    logs_bloom        text,
    base_fee_per_gas  bigint,
    PRIMARY KEY (chain_id, number)  -- also serves newest-first scans
);
CREATE INDEX blocks_chain_hash_idx ON blocks (chain_id, hash);

CREATE TABLE transactions (
    id                       bigserial PRIMARY KEY,
    chain_id                 bigint        NOT NULL,
    hash                     text          NOT NULL,
    block_number             bigint        NOT NULL,
    block_hash               text,
    transaction_index        bigint,
    from_address             text          NOT NULL,
    to_address               text,
    value                    numeric(78,0) NOT NULL DEFAULT 0,
    gas_price                bigint,
    max_fee_per_gas          bigint,
    max_priority_fee_per_gas bigint,
    gas_limit                bigint,
    gas_used                 bigint,
    nonce                    bigint,
    input_data               text,
    status                   integer,
    contract_address         text,
    cumulative_gas_used      bigint,
    effective_gas_price      bigint,
    timestamp                timestamp,
    timestamp_iso            text,
    created_at               timestamp     NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    UNIQUE (chain_id, hash)
);
CREATE INDEX transactions_chain_block_idx ON transactions (chain_id, block_number DESC, transaction_index DESC);
CREATE INDEX transactions_chain_from_idx ON transactions (chain_id, from_address, block_number DESC);
CREATE INDEX transactions_chain_to_idx ON transactions (chain_id, to_address, block_number DESC);

CREATE TABLE internal_transactions (
    id               bigserial PRIMARY KEY,
    chain_id         bigint        NOT NULL,
    transaction_hash text          NOT NULL,
    trace_address    text          NOT NULL DEFAULT '',
    block_number     bigint        NOT NULL,
    from_address     text,
    to_address       text,
    value            numeric(78,0) NOT NULL DEFAULT 0,
    call_type        text,
    timestamp        timestamp
);
CREATE INDEX internal_transactions_tx_idx ON internal_transactions (chain_id, transaction_hash);
CREATE INDEX internal_transactions_from_idx ON internal_transactions (chain_id, from_address, block_number DESC);
CREATE INDEX internal_transactions_to_idx ON internal_transactions (chain_id, to_address, block_number DESC);

-- Some readers call the token column token_address: it always equals token_contract.
CREATE TABLE token_transfers (
    id               bigserial PRIMARY KEY,
    chain_id         bigint        NOT NULL,
    transaction_hash text,
    log_index        integer,
    block_number     bigint,
    token_contract   text          NOT NULL,
    token_address    text GENERATED ALWAYS AS (token_contract) STORED,
    from_address     text,
    to_address       text,
    value            numeric(78,0) NOT NULL DEFAULT 0,
    timestamp        timestamp
);
CREATE INDEX token_transfers_token_time_idx ON token_transfers (token_contract, chain_id, timestamp DESC);
CREATE INDEX token_transfers_from_idx ON token_transfers (chain_id, from_address);
CREATE INDEX token_transfers_to_idx ON token_transfers (chain_id, to_address);

CREATE TABLE token_balances (
    address                text          NOT NULL,
    chain_id               bigint        NOT NULL,
    token_contract         text          NOT NULL,
    balance                numeric(78,0) NOT NULL DEFAULT 0,
    last_updated_block     bigint,
    last_updated_timestamp timestamp,
    PRIMARY KEY (chain_id, token_contract, address)
);
CREATE INDEX token_balances_address_idx ON token_balances (address, chain_id);
CREATE INDEX token_balances_holders_idx ON token_balances (token_contract, chain_id, balance DESC);

CREATE TABLE addresses (
    address            text          NOT NULL,
    chain_id           bigint        NOT NULL,
    tx_count_sent      bigint        NOT NULL DEFAULT 0,
    tx_count_received  bigint        NOT NULL DEFAULT 0,
    total_sent_wei     numeric(78,0) NOT NULL DEFAULT 0,
    total_received_wei numeric(78,0) NOT NULL DEFAULT 0,
    first_seen_block   bigint,
    last_seen_block    bigint,
    PRIMARY KEY (address, chain_id)
);

CREATE TABLE address_labels (
    id         bigserial PRIMARY KEY,
    chain_id   bigint NOT NULL,
    address    text   NOT NULL,
    label      text,
    label_type text   NOT NULL DEFAULT 'public',
    created_at timestamp NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')
);
CREATE INDEX address_labels_address_idx ON address_labels (chain_id, address);

CREATE TABLE address_tags (
    id       bigserial PRIMARY KEY,
    chain_id bigint NOT NULL,
    address  text   NOT NULL,
    tag      text
);
CREATE INDEX address_tags_address_idx ON address_tags (chain_id, address);

CREATE TABLE contracts (
    chain_id         bigint NOT NULL,
    address          text   NOT NULL,
    name             text,
    creator_address  text,
    creation_tx_hash text,
    verified         boolean NOT NULL DEFAULT false,
    PRIMARY KEY (chain_id, address)
);

CREATE TABLE analytics_flows (
    chain_id       bigint        NOT NULL,
    from_address   text          NOT NULL,
    to_address     text          NOT NULL,
    token_contract text          NOT NULL,
    total_amount   numeric(78,0) NOT NULL DEFAULT 0,
    transfer_count bigint        NOT NULL DEFAULT 0,
    first_seen     timestamp     NOT NULL,
    last_seen      timestamp     NOT NULL,
    PRIMARY KEY (chain_id, from_address, to_address, token_contract)
);
CREATE INDEX analytics_flows_last_seen_idx ON analytics_flows (chain_id, last_seen DESC);

CREATE TABLE analytics_bridge_history (
    id               bigserial PRIMARY KEY,
    chain_from       bigint        NOT NULL,
    chain_to         bigint        NOT NULL,
    token_contract   text,
    transaction_hash text,
    amount           numeric(78,0) NOT NULL DEFAULT 0,
    timestamp        timestamp     NOT NULL
);
CREATE INDEX analytics_bridge_history_time_idx ON analytics_bridge_history (timestamp DESC);
CREATE INDEX analytics_bridge_history_chains_idx ON analytics_bridge_history (chain_from, chain_to, timestamp DESC);

-- Holders and supply per token; the unique index lets it be refreshed concurrently.
CREATE MATERIALIZED VIEW token_distribution AS
SELECT token_contract,
       chain_id,
       COUNT(*) FILTER (WHERE balance > 0) AS holder_count,
       COALESCE(SUM(balance), 0)          AS total_balance
FROM token_balances
GROUP BY token_contract, chain_id;
CREATE UNIQUE INDEX token_distribution_key ON token_distribution (token_contract, chain_id);

-- The API's own tables. Addresses are stored in EIP-55 checksummed form.

CREATE TABLE wallet_nonces (
    address    text        PRIMARY KEY,
    nonce      text        NOT NULL,
    expires_at timestamptz NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
-- The background cleanup finds the expired rows by their expiry.
CREATE INDEX wallet_nonces_expires_idx ON wallet_nonces (expires_at);

CREATE TABLE operator_roles (
    id          bigserial PRIMARY KEY,
    address     text    NOT NULL UNIQUE,
    track_level integer DEFAULT 1,
    approved    boolean DEFAULT false,
    approved_by text,
    approved_at timestamptz,
    created_at  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE operator_ip_whitelist (
    id               bigserial PRIMARY KEY,
    operator_address text NOT NULL,
    ip_address       text NOT NULL,
    description      text,
    created_at       timestamptz NOT NULL DEFAULT now(),
    UNIQUE (operator_address, ip_address)
);

CREATE TABLE operator_events (
    id               bigserial PRIMARY KEY,
    event_type       text        NOT NULL,
    chain_id         bigint,
    operator_address text        NOT NULL,
    target_resource  text,
    action           text,
    details          jsonb,
    ip_address       text,
    user_agent       text,
    created_at       timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX operator_events_operator_idx ON operator_events (operator_address, created_at DESC);
