#pragma once
// The public track-1 endpoints: latest blocks and transactions, block and transaction
// detail and address balance from the node through the gateway, and the bridge status.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/track1/list_memo.h"
#include "api/track1/rpc_gateway.h"
#include "platform/http/http.h"

namespace track1 {

class Server {
 public:
  explicit Server(std::shared_ptr<RPCGateway> gateway) : rpcGateway(std::move(gateway)) {}

  void HandleLatestBlocks(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleLatestTransactions(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleBlockDetail(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleTransactionDetail(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleAddressBalance(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleBridgeStatus(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  // The blocks a latest list reads, up to `count` down from the head, and their cache
  // entries; nothing after an error reply has been written.
  struct LatestRange {
    std::vector<std::string> tags;
    CachedEntries cached;
  };
  std::optional<LatestRange> readLatest(platform::http::ResponseWriter& w, platform::http::Request& r,
                                        int64_t count, bool includeTxs);

  class BlockItemsReader;

  std::shared_ptr<RPCGateway> rpcGateway;
  // The head the latest lists found last (-1: none yet), whose blocks the next list reads
  // together with the head's own entry.
  std::atomic<int64_t> lastHead_{-1};
  // What each latest list made of the cached blocks it read.
  ListMemo blocksMemo_;
  ListMemo transactionsMemo_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<RPCGateway> rpcGateway);

// The JSON error envelope {"error":{"code":...,"message":...}} with the status.
void writeError(platform::http::ResponseWriter& w, int statusCode, std::string_view code,
                std::string_view message);

}  // namespace track1
