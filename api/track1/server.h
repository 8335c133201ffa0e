#pragma once
// The public track-1 endpoints: latest blocks and transactions, block and transaction
// detail and address balance from the node through the gateway, and the bridge status.
#include <memory>
#include <optional>
#include <string_view>

#include "api/track1/list_memo.h"
#include "api/track1/rpc_gateway.h"
#include "platform/http/http.h"

namespace track1 {

class Server {
 public:
  explicit Server(std::shared_ptr<RPCGateway> rpcGateway) : rpcGateway(std::move(rpcGateway)) {}

  void HandleLatestBlocks(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleLatestTransactions(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleBlockDetail(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleTransactionDetail(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleAddressBalance(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleBridgeStatus(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  // The head block number, or nothing after an error reply has been written.
  std::optional<int64_t> headNumber(platform::http::ResponseWriter& w, platform::http::Request& r);

  class BlockItemsReader;

  std::shared_ptr<RPCGateway> rpcGateway;
  // What each latest list made of the cached blocks it read.
  ListMemo blocksMemo_;
  ListMemo transactionsMemo_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<RPCGateway> rpcGateway);

// The JSON error envelope {"error":{"code":...,"message":...}} with the status.
void writeError(platform::http::ResponseWriter& w, int statusCode, std::string_view code,
                std::string_view message);

}  // namespace track1
