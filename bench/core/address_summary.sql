-- The address summary's five statements for a random sample address (-D addrs=N). The
-- address is computed in place from the sample generator's formula.
\set chain 138
\set k random(0, :addrs - 1)
SELECT COUNT(*) FROM transactions WHERE chain_id = :chain AND (from_address = '0x' || substr(md5('a' || :k), 1, 20) || substr(md5('a' || :k || '#'), 1, 20) OR to_address = '0x' || substr(md5('a' || :k), 1, 20) || substr(md5('a' || :k || '#'), 1, 20));
SELECT COUNT(DISTINCT token_address) FROM token_transfers WHERE chain_id = :chain AND (from_address = '0x' || substr(md5('a' || :k), 1, 20) || substr(md5('a' || :k || '#'), 1, 20) OR to_address = '0x' || substr(md5('a' || :k), 1, 20) || substr(md5('a' || :k || '#'), 1, 20));
SELECT label FROM address_labels WHERE chain_id = :chain AND address = '0x' || substr(md5('a' || :k), 1, 20) || substr(md5('a' || :k || '#'), 1, 20) AND label_type = 'public' LIMIT 1;
SELECT tag FROM address_tags WHERE chain_id = :chain AND address = '0x' || substr(md5('a' || :k), 1, 20) || substr(md5('a' || :k || '#'), 1, 20);
SELECT EXISTS(SELECT 1 FROM contracts WHERE chain_id = :chain AND address = '0x' || substr(md5('a' || :k), 1, 20) || substr(md5('a' || :k || '#'), 1, 20));
