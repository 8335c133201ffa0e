/*
 * Implements the gateway to the node. Each Get helper fixes the method, params, key and TTL and
 * goes through Call, which reads the cache and then runs callAfterLookup. The overloads that take
 * an entry skip that lookup; they use slots from ReadBlocks or ReadHeadAndBlocks, which batch the
 * lookups into one GetMany. callAfterLookup answers from a decodable entry; otherwise it takes one
 * permit, posts a JSON-RPC 2.0 request and stores replies that carry a result.
 */
#include "api/track1/rpc_gateway.h"

namespace track1 {
using platform::Error;

namespace {

// Every method shares this one limiter key, so the permit budget is global, not per method.
constexpr std::string_view kRateLimitKey = "rpc";
// This is a std::string because it is passed as a const std::string& cacheKey and copied into key
// lists.
const std::string kBlockNumberKey = "block_number";
constexpr std::chrono::seconds kBlockNumberTTL{5};
constexpr std::chrono::seconds kBlockTTL{10};
constexpr std::chrono::seconds kTransactionTTL{30};
constexpr std::chrono::seconds kBalanceTTL{10};

// For example, ("0x10", true) gives "block:0x10:true", so blocks with and without full
// transactions are cached apart.
std::string blockKey(std::string_view blockNumber, bool includeTxs) {
  return "block:" + std::string(blockNumber) + ":" + (includeTxs ? "true" : "false");
}

void appendBlockKeys(std::vector<std::string>& keys, std::span<const std::string> blockNumbers,
                     bool includeTxs) {
  keys.reserve(keys.size() + blockNumbers.size());
  for (const std::string& number : blockNumbers) keys.push_back(blockKey(number, includeTxs));
}

}  // namespace

RPCGateway::RPCGateway(std::string nodeURL, std::shared_ptr<Cache> responseCache,
                       std::shared_ptr<RateLimiter> limiter, std::chrono::milliseconds timeout)
    : rpcURL(std::move(nodeURL)),
      httpClient(std::make_unique<platform::http::Client>(timeout)),
      cache(std::move(responseCache)),
      rateLimit(std::move(limiter)) {}

std::shared_ptr<RPCGateway> NewRPCGateway(std::string rpcURL, std::shared_ptr<Cache> cache,
                                          std::shared_ptr<RateLimiter> rateLimit) {
  return std::make_shared<RPCGateway>(std::move(rpcURL), std::move(cache), std::move(rateLimit));
}

platform::Result<RPCResponse> RPCGateway::Call(const platform::ContextPtr& ctx, std::string_view method,
                                               platform::json::Array params, const std::string& cacheKey,
                                               std::chrono::seconds cacheTTL) {
  // Any cache failure is a miss.
  std::optional<std::string> cached;
  // An empty key skips the lookup here, and callAfterLookup then skips the store.
  if (!cacheKey.empty()) {
    auto got = cache->Get(cacheKey);
    // A miss and a cache error look the same here: cached stays empty.
    if (got.ok()) cached = std::move(*got);
  }
  return callAfterLookup(ctx, method, std::move(params), cacheKey, cacheTTL, cached);
}

platform::Result<RPCResponse> RPCGateway::callAfterLookup(
    const platform::ContextPtr& ctx, std::string_view method, platform::json::Array params,
    const std::string& cacheKey, std::chrono::seconds cacheTTL, const std::optional<std::string>& cached) {
  // A usable cached reply answers at once and spends no permit.
  if (auto reply = CachedReply(cached)) return std::move(*reply);

  // The permit is taken before the URL check and the exchange, so a call that then fails has still
  // spent it.
  if (!rateLimit->Allow(kRateLimitKey)) return Error::New("rate limit exceeded");

  // The id is always 1, and the reply's id is not compared with it.
  RPCRequest request{"2.0", std::string(method), std::move(params), 1};
  const std::string body = encodeRPCRequest(request);

  if (Error err = platform::http::Client::CheckURL(rpcURL); !err.ok()) {
    return Error::Wrapf("failed to create request: ", err);
  }
  auto reply = httpClient->Post(ctx, rpcURL, "application/json", body);
  if (!reply.ok()) return Error::Wrapf("RPC call failed: ", reply.error());
  // Any status other than 200 is an error, and its body is not examined.
  if (reply->status != 200) {
    return Error::New("RPC returned status " + std::to_string(reply->status));
  }
  if (!reply->bodyError.ok()) return Error::Wrapf("failed to read response: ", reply->bodyError);

  auto decoded = decodeRPCResponse(reply->body);
  if (!decoded.ok()) return Error::Wrapf("failed to unmarshal response: ", decoded.error());
  // A JSON-RPC error object becomes an error result, so it is never stored.
  if (decoded->Error) {
    return Error::New("RPC error: " + decoded->Error->Message +
                      " (code: " + std::to_string(decoded->Error->Code) + ")");
  }
  // Only replies with a result are kept; the node's null (unknown hash, block beyond the
  // head) is asked again next time.
  if (!cacheKey.empty() && decoded->Result) {
    // A reply that could not be stored is simply asked of the node again next time.
    (void)cache->Set(cacheKey, encodeRPCResponse(*decoded), cacheTTL);
  }
  // A reply with neither a result nor an error is returned as success with an empty Result.
  return decoded;
}

std::optional<RPCResponse> RPCGateway::CachedReply(const std::optional<std::string>& cached) {
  if (!cached) return std::nullopt;
  // A corrupted or foreign entry counts as a miss rather than an error, so the caller falls
  // through to the node.
  auto decoded = decodeRPCResponse(*cached);
  if (!decoded.ok()) return std::nullopt;
  return std::move(*decoded);
}

platform::Result<RPCResponse> RPCGateway::GetBlockNumber(const platform::ContextPtr& ctx) {
  // The empty params are sent as "params":[].
  return Call(ctx, "eth_blockNumber", {}, kBlockNumberKey, kBlockNumberTTL);
}

platform::Result<RPCResponse> RPCGateway::GetBlockNumber(const platform::ContextPtr& ctx,
                                                         const std::optional<std::string>& cached) {
  return callAfterLookup(ctx, "eth_blockNumber", {}, kBlockNumberKey, kBlockNumberTTL, cached);
}

platform::Result<RPCResponse> RPCGateway::GetBlockByNumber(const platform::ContextPtr& ctx,
                                                           const std::string& blockNumber, bool includeTxs) {
  // The params go out in order as ["0x10",true] for block "0x10" with transactions.
  return Call(ctx, "eth_getBlockByNumber", {blockNumber, includeTxs}, blockKey(blockNumber, includeTxs),
              kBlockTTL);
}

CachedEntries RPCGateway::ReadBlocks(std::span<const std::string> blockNumbers, bool includeTxs) {
  std::vector<std::string> keys;
  appendBlockKeys(keys, blockNumbers, includeTxs);
  auto entries = cache->GetMany(keys);
  // On failure, one empty slot per block keeps the indexes aligned with blockNumbers.
  return entries.ok() ? std::move(*entries) : CachedEntries(blockNumbers.size());
}

RPCGateway::HeadAndBlocks RPCGateway::ReadHeadAndBlocks(std::span<const std::string> blockNumbers,
                                                        bool includeTxs) {
  // The head key goes first: for 3 blocks, slot 0 is the head and slots 1 to 3 are the blocks, 4
  // keys in one read.
  std::vector<std::string> keys{kBlockNumberKey};
  appendBlockKeys(keys, blockNumbers, includeTxs);
  auto entries = cache->GetMany(keys);
  HeadAndBlocks read{std::nullopt, CachedEntries(blockNumbers.size())};
  // A failed read leaves the head and every block slot empty, a miss for each.
  if (!entries.ok()) return read;
  read.head = std::move((*entries)[0]);
  // This relies on GetMany returning one entry per key, which RedisCache::GetMany checks before
  // returning.
  std::move(entries->begin() + 1, entries->end(), read.blocks.begin());
  return read;
}

platform::Result<RPCResponse> RPCGateway::GetBlockByNumber(const platform::ContextPtr& ctx,
                                                           const std::string& blockNumber, bool includeTxs,
                                                           const std::optional<std::string>& cached) {
  return callAfterLookup(ctx, "eth_getBlockByNumber", {blockNumber, includeTxs},
                         blockKey(blockNumber, includeTxs), kBlockTTL, cached);
}

platform::Result<RPCResponse> RPCGateway::GetTransactionByHash(const platform::ContextPtr& ctx,
                                                               const std::string& txHash) {
  // Entries are keyed by hash alone as "tx:" followed by the hash, and live 30 s.
  return Call(ctx, "eth_getTransactionByHash", {txHash}, "tx:" + txHash, kTransactionTTL);
}

platform::Result<RPCResponse> RPCGateway::GetBalance(const platform::ContextPtr& ctx,
                                                     const std::string& address,
                                                     const std::string& blockNumber) {
  // An empty block number becomes "latest" in both the params and the key, so for address 0xab, ""
  // and "latest" share the entry "balance:0xab:latest".
  const std::string tag = blockNumber.empty() ? "latest" : blockNumber;
  return Call(ctx, "eth_getBalance", {address, tag}, "balance:" + address + ":" + tag, kBalanceTTL);
}

}  // namespace track1
