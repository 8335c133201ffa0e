#pragma once
// The one client of the Ethereum JSON-RPC node. Each node operation fixes a method, its
// parameters, a cache key and a time to live; Call answers from the cache when it can,
// otherwise spends one permit of the global "rpc" budget and asks the node.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/track1/cache.h"
#include "api/track1/rate_limiter.h"
#include "platform/context.h"
#include "platform/http/client.h"
#include "platform/json/writer.h"
#include "platform/result.h"

namespace track1 {

struct RPCRequest {
  std::string JSONRPC;
  std::string Method;
  platform::json::Array Params;
  int64_t ID = 0;
};

struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::optional<platform::json::Value> Data;
};

// A decoded reply. Objects are maps, arrays lists, numbers doubles; JSON null is absent.
struct RPCResponse {
  std::string JSONRPC;
  std::optional<platform::json::Value> Result;
  std::optional<RPCError> Error;
  int64_t ID = 0;
};

// Decodes a reply: unknown members ignored, member names matched case-insensitively,
// null leaves a field empty, a member of the wrong JSON type fails the whole reply.
platform::Result<RPCResponse> decodeRPCResponse(std::string_view body);
// The compact JSON form (no newline): "jsonrpc", then "result" and "error" when present,
// then "id".
std::string encodeRPCResponse(const RPCResponse& response);
std::string encodeRPCRequest(const RPCRequest& request);

class RPCGateway {
 public:
  RPCGateway(std::string nodeURL, std::shared_ptr<Cache> responseCache, std::shared_ptr<RateLimiter> limiter,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // An empty cacheKey: no cache lookup and no store.
  platform::Result<RPCResponse> Call(const platform::ContextPtr& ctx, std::string_view method,
                                     platform::json::Array params, const std::string& cacheKey,
                                     std::chrono::seconds cacheTTL);

  platform::Result<RPCResponse> GetBlockNumber(const platform::ContextPtr& ctx);
  // GetBlockNumber with its cache entry already read by ReadHeadAndBlocks.
  platform::Result<RPCResponse> GetBlockNumber(const platform::ContextPtr& ctx,
                                               const std::optional<std::string>& cached);
  platform::Result<RPCResponse> GetBlockByNumber(const platform::ContextPtr& ctx,
                                                 const std::string& blockNumber, bool includeTxs);
  // The cache entries of several blocks in one cache read, one slot per block number. A
  // read that fails leaves every slot empty: a miss for each, as a failed Get is for one.
  CachedEntries ReadBlocks(std::span<const std::string> blockNumbers, bool includeTxs);
  // ReadBlocks that reads the head block number's entry in the same cache read.
  struct HeadAndBlocks {
    std::optional<std::string> head;
    CachedEntries blocks;
  };
  HeadAndBlocks ReadHeadAndBlocks(std::span<const std::string> blockNumbers, bool includeTxs);
  // GetBlockByNumber with its cache entry already read by ReadBlocks: the cache is not
  // read again; an empty or undecodable entry sends the call on to the node (see CachedReply).
  platform::Result<RPCResponse> GetBlockByNumber(const platform::ContextPtr& ctx,
                                                 const std::string& blockNumber, bool includeTxs,
                                                 const std::optional<std::string>& cached);
  // The reply a cache entry answers with by itself, spending no permit and asking no node:
  // one that decodes. Nothing for an empty or undecodable entry.
  static std::optional<RPCResponse> CachedReply(const std::optional<std::string>& cached);
  platform::Result<RPCResponse> GetTransactionByHash(const platform::ContextPtr& ctx,
                                                     const std::string& txHash);
  platform::Result<RPCResponse> GetBalance(const platform::ContextPtr& ctx, const std::string& address,
                                           const std::string& blockNumber);

 private:
  // Call after its cache lookup: the looked-up entry when it decodes, otherwise a permit,
  // the node and the store.
  platform::Result<RPCResponse> callAfterLookup(const platform::ContextPtr& ctx, std::string_view method,
                                                platform::json::Array params, const std::string& cacheKey,
                                                std::chrono::seconds cacheTTL,
                                                const std::optional<std::string>& cached);

  std::string rpcURL;
  std::unique_ptr<platform::http::Client> httpClient;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<RateLimiter> rateLimit;
};

// The gateway with the product's 10-second time-out for each node exchange.
std::shared_ptr<RPCGateway> NewRPCGateway(std::string rpcURL, std::shared_ptr<Cache> cache,
                                          std::shared_ptr<RateLimiter> rateLimit);

}  // namespace track1
