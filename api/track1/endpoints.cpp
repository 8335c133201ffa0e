#include <ctime>
#include <list>

#include "api/rest/errors.h"
#include "api/track1/conversions.h"
#include "api/track1/server.h"
#include "platform/text/numparse.h"
#include "platform/text/timetext.h"

namespace track1 {
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Array;
using platform::json::Object;
using platform::json::Value;

namespace {

constexpr int64_t kDefaultLimit = 10;
constexpr int64_t kMaxLimit = 50;
constexpr int64_t kMaxTransactionBlocks = 20;

// Only GET is served; anything else has been answered 405 when this returns false.
bool requireGet(ResponseWriter& w, const Request& r) {
  if (r.method == "GET") return true;
  writeError(w, 405, "method_not_allowed", "Method not allowed");
  return false;
}

void writeData(ResponseWriter& w, Object reply) {
  platform::http::WriteJson(w, 0, platform::json::Encode(Value(std::move(reply))));
}

// "limit" within 1..50, otherwise 10 (out-of-range values are not clamped).
int64_t listLimit(const Request& r) {
  auto limit = platform::text::ParseInt64(r.Query("limit"));
  return limit && *limit >= 1 && *limit <= kMaxLimit ? *limit : kDefaultLimit;
}

const Object* asObject(const std::optional<Value>& v) {
  return v ? std::get_if<Object>(&v->storage()) : nullptr;
}

// A list reply, {"data":[...],"pagination":{"limit":N,"page":1}}: the items are collected
// (they stay valid while the reply is built), then written at once.
class ListReply {
 public:
  void Add(std::string_view item) { items_.push_back(item); }
  int64_t Size() const { return static_cast<int64_t>(items_.size()); }
  void Send(ResponseWriter& w, int64_t limit) {
    std::size_t size = 64;
    for (std::string_view item : items_) size += item.size() + 1;
    platform::json::Writer out;
    out.Reserve(size).BeginObject().Key("data").BeginArray();
    for (std::string_view item : items_) out.RawJson(item);
    out.EndArray().Key("pagination").BeginObject().Key("limit").Int(limit).Key("page").Int(1);
    out.EndObject().EndObject().Newline();
    platform::http::WriteJson(w, 0, out.str());
  }

 private:
  std::vector<std::string_view> items_;
};

std::string encodeItem(Object item) {
  platform::json::Writer out;
  out.Write(Value(std::move(item)));
  return out.Take();
}

// The latest-blocks list's item of a block reply: the block, when the reply holds one.
ListMemo::Items blockItems(const RPCResponse& reply) {
  const Object* data = asObject(reply.Result);
  if (!data) return {};
  return {encodeItem(transformBlock(*data))};
}

// The latest-transactions list's items of a block reply: its transactions, in order. Bare
// hashes carry nothing to show.
ListMemo::Items transactionItems(const RPCResponse& reply) {
  const Object* data = asObject(reply.Result);
  if (!data) return {};
  auto list = data->find("transactions");
  if (list == data->end()) return {};
  const auto* entries = std::get_if<Array>(&list->second.storage());
  if (!entries) return {};
  ListMemo::Items items;
  for (const Value& entry : *entries) {
    if (const auto* tx = std::get_if<Object>(&entry.storage())) {
      items.push_back(encodeItem(transformTransaction(*tx)));
    }
  }
  return items;
}

// Answers one object the node returned as {"data": transform(object)}: 404 when the call
// failed, 500 when its result is not an object.
void writeNodeObject(ResponseWriter& w, const platform::Result<RPCResponse>& reply, std::string_view notFound,
                     std::string_view invalid, Object (*transform)(const Object&)) {
  if (!reply.ok()) {
    writeError(w, 404, "not_found", notFound);
    return;
  }
  const Object* data = asObject(reply->Result);
  if (!data) {
    writeError(w, 500, "invalid_response", invalid);
    return;
  }
  writeData(w, Object{{"data", transform(*data)}});
}

// Tags of the blocks head, head - 1, ... down to block 0, at most `count` of them.
std::vector<std::string> blockTagsDownFrom(int64_t head, int64_t count) {
  std::vector<std::string> tags;
  for (int64_t i = 0; i < count && head - i >= 0; ++i)
    tags.push_back(platform::text::FormatHexInt64(head - i));
  return tags;
}

// The head block number of the node's reply, or nothing after an error reply has been written.
std::optional<int64_t> headOf(ResponseWriter& w, const platform::Result<RPCResponse>& head) {
  if (!head.ok()) {
    writeError(w, 500, "rpc_error", head.error().Message());
    return std::nullopt;
  }
  const std::string* text = head->Result ? std::get_if<std::string>(&head->Result->storage()) : nullptr;
  if (!text) {
    writeError(w, 500, "invalid_response", "Invalid block number response");
    return std::nullopt;
  }
  auto number = hexToInt(*text);
  if (!number.ok()) {
    writeError(w, 500, "parse_error", number.error().Message());
    return std::nullopt;
  }
  return *number;
}

std::string_view afterPrefix(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

}  // namespace

std::shared_ptr<Server> NewServer(std::shared_ptr<RPCGateway> rpcGateway) {
  return std::make_shared<Server>(std::move(rpcGateway));
}

void writeError(ResponseWriter& w, int statusCode, std::string_view code, std::string_view message) {
  rest::writeError(w, statusCode, code, message);
}

// The head changes at most once per lifetime of its cache entry, so the blocks down from the
// head found last are read in the same cache read as the head's entry; only when the head
// has moved are the blocks read again.
std::optional<Server::LatestRange> Server::readLatest(ResponseWriter& w, Request& r, int64_t count,
                                                      bool includeTxs) {
  const int64_t guess = lastHead_.load(std::memory_order_relaxed);
  LatestRange range;
  std::optional<int64_t> head;
  if (guess < 0) {
    head = headOf(w, rpcGateway->GetBlockNumber(r.ctx));
  } else {
    range.tags = blockTagsDownFrom(guess, count);
    auto read = rpcGateway->ReadHeadAndBlocks(range.tags, includeTxs);
    range.cached = std::move(read.blocks);
    head = headOf(w, rpcGateway->GetBlockNumber(r.ctx, read.head));
  }
  if (!head) return std::nullopt;
  lastHead_.store(*head, std::memory_order_relaxed);
  if (*head != guess) {
    range.tags = blockTagsDownFrom(*head, count);
    range.cached = rpcGateway->ReadBlocks(range.tags, includeTxs);
  }
  return range;
}

// The list items of each block a latest list reads, in the list's order: from the memo when
// it knows the bytes cached, else made of the cache entry when it is usable, else of the
// gateway's answer from the node. What it made of cache entries goes to the memo at the end.
class Server::BlockItemsReader {
 public:
  using ItemsOf = ListMemo::Items (*)(const RPCResponse&);
  BlockItemsReader(Server& server, Request& r, ListMemo& memo, std::span<const std::string> blockNumbers,
                   bool includeTxs, ItemsOf itemsOf)
      : server_(server),
        r_(r),
        memo_(memo),
        known_(memo.Read()),
        blockNumbers_(blockNumbers),
        includeTxs_(includeTxs),
        itemsOf_(itemsOf) {}
  ~BlockItemsReader() { memo_.Remember(std::move(learned_), blockNumbers_); }

  // Valid while the reader lives.
  const ListMemo::Items& Read(const std::string& blockNumber, const std::optional<std::string>& cached) {
    if (const ListMemo::Items* items = known_->Find(blockNumber, cached)) return *items;
    if (auto reply = RPCGateway::CachedReply(cached)) {
      if (learned_.empty()) learned_.reserve(blockNumbers_.size());  // items handed out stay put
      learned_.push_back({blockNumber, *cached, itemsOf_(*reply)});
      return learned_.back().items;
    }
    // Blocks that fail or that the node lacks are left out, not replaced.
    auto block = server_.rpcGateway->GetBlockByNumber(r_.ctx, blockNumber, includeTxs_, cached);
    return fetched_.emplace_back(block.ok() ? itemsOf_(*block) : ListMemo::Items{});
  }

 private:
  Server& server_;
  Request& r_;
  ListMemo& memo_;
  std::shared_ptr<const ListMemo::Snapshot> known_;
  std::span<const std::string> blockNumbers_;
  bool includeTxs_;
  ItemsOf itemsOf_;
  std::vector<ListMemo::Learned> learned_;
  std::list<ListMemo::Items> fetched_;
};

void Server::HandleLatestBlocks(ResponseWriter& w, Request& r) {
  if (!requireGet(w, r)) return;
  const int64_t limit = listLimit(r);
  // Every block of the range in one cache read; the node is asked only for the others.
  const auto range = readLatest(w, r, limit, false);
  if (!range) return;
  BlockItemsReader blocks(*this, r, blocksMemo_, range->tags, false, blockItems);
  ListReply reply;
  for (std::size_t i = 0; i < range->tags.size(); ++i) {
    for (const std::string& item : blocks.Read(range->tags[i], range->cached[i])) reply.Add(item);
  }
  reply.Send(w, limit);
}

void Server::HandleLatestTransactions(ResponseWriter& w, Request& r) {
  if (!requireGet(w, r)) return;
  const int64_t limit = listLimit(r);
  // Which of the blocks the list needs shows only as it fills, so all of them are read at
  // once; the node is still asked only while the list is short.
  const auto range = readLatest(w, r, kMaxTransactionBlocks, true);
  if (!range) return;
  BlockItemsReader blocks(*this, r, transactionsMemo_, range->tags, true, transactionItems);
  ListReply reply;
  for (std::size_t i = 0; i < range->tags.size() && reply.Size() < limit; ++i) {
    for (const std::string& item : blocks.Read(range->tags[i], range->cached[i])) {
      if (reply.Size() >= limit) break;
      reply.Add(item);
    }
  }
  reply.Send(w, limit);
}

void Server::HandleBlockDetail(ResponseWriter& w, Request& r) {
  if (!requireGet(w, r)) return;
  const int64_t number = parseBlockNumber(afterPrefix(r.path, "/api/v1/track1/block/"));
  writeNodeObject(w, rpcGateway->GetBlockByNumber(r.ctx, platform::text::FormatHexInt64(number), false),
                  "Block not found", "Invalid block response", transformBlock);
}

void Server::HandleTransactionDetail(ResponseWriter& w, Request& r) {
  if (!requireGet(w, r)) return;
  const std::string hash(afterPrefix(r.path, "/api/v1/track1/tx/"));
  writeNodeObject(w, rpcGateway->GetTransactionByHash(r.ctx, hash), "Transaction not found",
                  "Invalid transaction response", transformTransaction);
}

void Server::HandleAddressBalance(ResponseWriter& w, Request& r) {
  if (!requireGet(w, r)) return;
  // <address>/balance, anything after a further "/" ignored.
  const std::string_view rest = afterPrefix(r.path, "/api/v1/track1/address/");
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos ||
      rest.substr(slash + 1, rest.find('/', slash + 1) - slash - 1) != "balance") {
    writeError(w, 400, "bad_request", "Invalid path");
    return;
  }
  const std::string address(rest.substr(0, slash));
  auto balance = rpcGateway->GetBalance(r.ctx, address, "latest");
  if (!balance.ok()) {
    writeError(w, 500, "rpc_error", balance.error().Message());
    return;
  }
  const std::string* text = balance->Result ? std::get_if<std::string>(&balance->Result->storage()) : nullptr;
  if (!text) {
    writeError(w, 500, "invalid_response", "Invalid balance response");
    return;
  }
  auto wei = hexToBigInt(*text);
  if (!wei.ok()) {
    writeError(w, 500, "parse_error", "invalid hex number");
    return;
  }
  const std::string decimal = wei->Decimal();
  writeData(w, Object{{"data", Object{{"address", address},
                                      {"balance", decimal},
                                      {"balance_ether", weiToEther(*wei)},
                                      {"balance_wei", decimal}}}});
}

void Server::HandleBridgeStatus(ResponseWriter& w, Request& r) {
  if (!requireGet(w, r)) return;
  const std::string sync138 = platform::text::FormatRFC3339UTC(std::time(nullptr));
  const std::string sync1 = platform::text::FormatRFC3339UTC(std::time(nullptr));
  Object chains{
      {"1", Object{{"last_sync", sync1}, {"name", "Ethereum Mainnet"}, {"status", "operational"}}},
      {"138", Object{{"last_sync", sync138}, {"name", "Ostravine Mainnet"}, {"status", "operational"}}},
  };
  writeData(w, Object{{"data", Object{{"chains", std::move(chains)},
                                      {"status", "operational"},
                                      {"total_transfers_24h", int64_t{150}},
                                      {"total_volume_24h", "5000000000000000000000"}}}});
}

}  // namespace track1
