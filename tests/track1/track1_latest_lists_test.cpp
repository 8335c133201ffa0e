// The two latest lists read their cached blocks in one step: the node calls and permits
// they make, in order, for cold, warm and partly warm caches on both back ends, and the
// Redis commands a request costs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "api/track1/server.h"
#include "tests/support/services.h"
#include "tests/track1/fake_node.h"

namespace {
using namespace std::chrono_literals;
using track1test::FakeNode;
using track1test::FakeReply;

// Permits and node calls in the order they happened: "permit", "refused",
// "eth_blockNumber", "0x20" (a block without its transactions), "0x20+txs".
struct EventLog {
  void Add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// Grants `remaining` permits, then refuses; logs every check.
class LoggingLimiter : public track1::RateLimiter {
 public:
  explicit LoggingLimiter(EventLog& log) : log_(log) {}
  bool Allow(std::string_view) override {
    const bool allowed = remaining > 0;
    if (allowed) --remaining;
    log_.Add(allowed ? "permit" : "refused");
    return allowed;
  }
  std::atomic<int> remaining{1000};

 private:
  EventLog& log_;
};

// A chain whose head is `head` and whose every block holds `txsPerBlock` transactions
// (hashes, or objects when asked for them); blocks listed in `failing` answer 502.
class ScriptedNode {
 public:
  explicit ScriptedNode(EventLog& log)
      : node_([this, &log](const std::string& body) { return answer(body, log); }) {}
  std::string Url() const { return node_.Url(); }

  std::atomic<int64_t> head{0x20};
  std::atomic<int> txsPerBlock{0};
  std::set<std::string> failing;

 private:
  FakeReply answer(const std::string& body, EventLog& log) {
    if (body.find("eth_blockNumber") != std::string::npos) {
      log.Add("eth_blockNumber");
      char text[32];
      std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(head.load()));
      return {200, std::string(R"({"jsonrpc":"2.0","id":1,"result":")") + text + "\"}"};
    }
    std::smatch m;
    std::regex_search(body, m, std::regex(R"re("params":\["([^"]*)",(true|false)\])re"));
    const std::string tag = m[1];
    const bool full = m[2] == "true";
    log.Add(full ? tag + "+txs" : tag);
    if (failing.contains(tag)) return {502, ""};
    std::string txs;
    for (int j = 0; j < txsPerBlock; ++j) {
      const std::string hash = "t" + tag + "-" + std::to_string(j);
      txs += (j ? "," : "") +
             (full ? R"({"hash":")" + hash + R"(","blockNumber":")" + tag + "\"}" : "\"" + hash + "\"");
    }
    return {200, R"({"jsonrpc":"2.0","id":1,"result":{"number":")" + tag + R"(","hash":"h)" + tag +
                     R"(","transactions":[)" + txs + "]}}"};
  }

  FakeNode node_;
};

struct Recorder : platform::http::ResponseWriter {
  platform::http::Headers headers;
  int status = 0;
  std::string body;
  platform::http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
  }
};

using Handler = void (track1::Server::*)(platform::http::ResponseWriter&, platform::http::Request&);

// The handler's reply to GET path?query.
Recorder get(track1::Server& server, Handler handler, const std::string& path,
             const std::string& query = "") {
  platform::http::Request r;
  r.method = "GET";
  r.path = r.rawPath = path;
  r.rawQuery = query;
  r.target = path + (query.empty() ? "" : "?" + query);
  r.ctx = platform::Context::Background();
  Recorder w;
  (server.*handler)(w, r);
  return w;
}

// "number" (blocks) or "hash" (transactions) of each entry of a list reply, in order.
std::vector<std::string> listed(const std::string& body, const std::string& member) {
  std::vector<std::string> out;
  std::regex re("\"" + member + R"(":("?[^,"}]*"?))");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

enum class BackEnd { InProcess, Redis };

// One server over a scripted node, the logging limiter and a cache of the chosen back end.
class ListsFixture : public ::testing::Test {
 public:
  void Build(BackEnd backEnd) {
    if (backEnd == BackEnd::Redis) redis = std::make_unique<testsupport::RedisServer>();
    Fresh();
  }
  // An empty cache, a full budget and the chain back at head 0x20.
  void Fresh() {
    if (redis) {
      redis->Command({"FLUSHALL"});
      cache = *track1::NewRedisCache(redis->Url());
    } else {
      cache = std::make_shared<track1::InMemoryCache>();
    }
    server = track1::NewServer(track1::NewRPCGateway(node.Url(), cache, limiter));
    node.head = 0x20;
    node.txsPerBlock = 0;
    node.failing.clear();
    limiter->remaining = 1000;
    log.Take();
  }

  Recorder blocks(const std::string& query) {
    return get(*server, &track1::Server::HandleLatestBlocks, "/api/v1/track1/blocks/latest", query);
  }
  Recorder txs(const std::string& query) {
    return get(*server, &track1::Server::HandleLatestTransactions, "/api/v1/track1/txs/latest", query);
  }
  Recorder detail(int number) {
    return get(*server, &track1::Server::HandleBlockDetail, "/api/v1/track1/block/" + std::to_string(number));
  }

  EventLog log;
  ScriptedNode node{log};
  std::shared_ptr<LoggingLimiter> limiter = std::make_shared<LoggingLimiter>(log);
  std::unique_ptr<testsupport::RedisServer> redis;
  std::shared_ptr<track1::Cache> cache;
  std::shared_ptr<track1::Server> server;
};

class LatestLists : public ListsFixture, public ::testing::WithParamInterface<BackEnd> {
 protected:
  void SetUp() override { Build(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(BothCaches, LatestLists, ::testing::Values(BackEnd::InProcess, BackEnd::Redis),
                         [](const auto& test) {
                           return test.param == BackEnd::Redis ? "Redis" : "InProcess";
                         });

TEST_P(LatestLists, LatestBlocksAskTheNodeOnlyForWhatTheCacheLacksInOrder) {
  using Events = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(ListsFixture&)> warm;  // runs against a fresh cache, head 0x20
    std::string query;
    Events expected;
    std::vector<std::string> numbers;
  } cases[] = {
      {"cold",
       [](ListsFixture&) {},
       "limit=4",
       {"permit", "eth_blockNumber", "permit", "0x20", "permit", "0x1f", "permit", "0x1e", "permit", "0x1d"},
       {"32", "31", "30", "29"}},
      {"warm", [](ListsFixture& t) { t.blocks("limit=4"); }, "limit=4", {}, {"32", "31", "30", "29"}},
      {"head cached, blocks cold",
       [](ListsFixture& t) { t.blocks("limit=1"); },
       "limit=3",
       {"permit", "0x1f", "permit", "0x1e"},
       {"32", "31", "30"}},
      {"head from the node, some blocks cached",
       [](ListsFixture& t) {
         for (int n : {32, 30, 28}) t.detail(n);
       },
       "limit=5",
       {"permit", "eth_blockNumber", "permit", "0x1f", "permit", "0x1d"},
       {"32", "31", "30", "29", "28"}},
      {"head moved on past the cached blocks",
       [](ListsFixture& t) {
         for (int n : {32, 31, 30}) t.detail(n);
         t.node.head = 0x22;
       },
       "limit=4",
       {"permit", "eth_blockNumber", "permit", "0x22", "permit", "0x21"},
       {"34", "33", "32", "31"}},
      {"undecodable entry is fetched again in its place",
       [](ListsFixture& t) {
         t.blocks("limit=3");
         ASSERT_TRUE(t.cache->Set("block:0x1f:false", "not json", 10s).ok());
       },
       "limit=3",
       {"permit", "0x1f"},
       {"32", "31", "30"}},
      {"permits run out; hits spend none",
       [](ListsFixture& t) {
         t.detail(31);
         t.limiter->remaining = 3;
       },
       "limit=5",
       {"permit", "eth_blockNumber", "permit", "0x20", "permit", "0x1e", "refused", "refused"},
       {"32", "31", "30"}},
      {"failed block is skipped, not cached, and asked again",
       [](ListsFixture& t) {
         t.node.failing.insert("0x1f");
         t.blocks("limit=3");
         t.node.failing.clear();
       },
       "limit=3",
       {"permit", "0x1f"},
       {"32", "31", "30"}},
      {"chain shorter than the limit",
       [](ListsFixture& t) { t.node.head = 2; },
       "",
       {"permit", "eth_blockNumber", "permit", "0x2", "permit", "0x1", "permit", "0x0"},
       {"2", "1", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.warm(*this);
    log.Take();
    auto reply = blocks(c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(log.Take(), c.expected);
    EXPECT_EQ(listed(reply.body, "number"), c.numbers);
  }
}

TEST_P(LatestLists, LatestTransactionsStopReadingBlocksOnceTheListIsFull) {
  using Events = std::vector<std::string>;
  struct Case {
    const char* name;
    int txsPerBlock;
    std::function<void(ListsFixture&)> warm;
    std::string query;
    Events expected;
    std::size_t transactions;
  } cases[] = {
      {"cold, two blocks fill the list",
       2,
       [](ListsFixture&) {},
       "limit=3",
       {"permit", "eth_blockNumber", "permit", "0x20+txs", "permit", "0x1f+txs"},
       3},
      {"warm", 2, [](ListsFixture& t) { t.txs("limit=3"); }, "limit=3", {}, 3},
      {"newest block cached, older ones fetched",
       2,
       [](ListsFixture& t) { t.txs("limit=2"); },
       "limit=5",
       {"permit", "0x1f+txs", "permit", "0x1e+txs"},
       5},
      {"blocks without transactions: twenty read, no more",
       0,
       [](ListsFixture& t) { t.txs("limit=1"); },
       "limit=1",
       {},
       0},
      {"the entries without transactions are apart",
       1,
       [](ListsFixture& t) { t.blocks("limit=2"); },
       "limit=2",
       {"permit", "0x20+txs", "permit", "0x1f+txs"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    node.txsPerBlock = c.txsPerBlock;
    c.warm(*this);
    log.Take();
    auto reply = txs(c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(log.Take(), c.expected);
    EXPECT_EQ(listed(reply.body, "hash").size(), c.transactions) << reply.body;
  }

  // Cold, with empty blocks: the head and twenty blocks, newest first.
  Fresh();
  txs("limit=1");
  Events expected{"permit", "eth_blockNumber"};
  for (int n = 0x20; n > 0x20 - 20; --n) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%x+txs", n);
    expected.insert(expected.end(), {"permit", tag});
  }
  EXPECT_EQ(log.Take(), expected);
}

// Replies are remembered per cached entry; an entry that changes in the cache (rewritten
// by another process, say) must show at once, byte for byte as a server that never saw
// the old entry builds it, and without asking the node.
TEST_P(LatestLists, ChangedCacheEntriesGiveTheirNewReply) {
  node.txsPerBlock = 2;
  const std::string blocksBefore = blocks("limit=3").body;
  const std::string txsBefore = txs("limit=3").body;
  auto original = cache->Get("block:0x1f:false");
  ASSERT_TRUE(original.ok());
  log.Take();

  struct Case {
    const char* name;
    std::string key;
    std::string entry;
  } cases[] = {
      {"another block", "block:0x1f:false",
       R"({"jsonrpc":"2.0","result":{"number":"0x1f","hash":"hnew","transactions":["a","b","c"]},"id":1})"},
      {"same block, one byte more", "block:0x1f:false", *original + " "},
      {"no block", "block:0x1f:false", R"({"jsonrpc":"2.0","result":"0x1","id":1})"},
      {"other transactions", "block:0x20:true",
       R"({"jsonrpc":"2.0","result":{"number":"0x20","transactions":[{"hash":"tnew","blockNumber":"0x20"},"bare"]},"id":1})"},
      {"back as it was", "block:0x1f:false", *original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cache->Set(c.key, c.entry, 10s).ok());
    const std::string blocksNow = blocks("limit=3").body;
    const std::string txsNow = txs("limit=3").body;
    EXPECT_EQ(log.Take(), std::vector<std::string>{});
    auto unseen = track1::NewServer(track1::NewRPCGateway(node.Url(), cache, limiter));
    EXPECT_EQ(
        blocksNow,
        get(*unseen, &track1::Server::HandleLatestBlocks, "/api/v1/track1/blocks/latest", "limit=3").body);
    EXPECT_EQ(
        txsNow,
        get(*unseen, &track1::Server::HandleLatestTransactions, "/api/v1/track1/txs/latest", "limit=3").body);
    EXPECT_EQ(log.Take(), std::vector<std::string>{});
  }
  EXPECT_EQ(blocks("limit=3").body, blocksBefore);
  EXPECT_NE(txs("limit=3").body, txsBefore);  // 0x20's transactions stay replaced
}

// The memo keeps the blocks of the window last read, within its size: it starts over when
// full and never keeps an entry larger than all of it.
TEST(ListMemo, KeepsTheLastWindowWithinItsSize) {
  track1::ListMemo memo(100);
  const std::vector<std::string> window{"0x1", "0x2", "0x3"};
  auto known = [&] {
    const track1::CachedEntries cached{std::string(40, 'a'), std::string(40, 'b'), std::string(200, 'c')};
    auto snapshot = memo.Read();
    std::string found;
    for (std::size_t i = 0; i < window.size(); ++i) found += snapshot->Find(window[i], cached[i]) ? "y" : "n";
    return found;
  };
  memo.Remember({{"0x1", std::string(40, 'a'), {"item"}}}, window);
  EXPECT_EQ(known(), "ynn");
  memo.Remember({{"0x2", std::string(40, 'b'), {"item"}}}, window);
  EXPECT_EQ(known(), "yyn");
  memo.Remember({{"0x3", std::string(200, 'c'), {}}}, window);  // used once, not kept, nothing dropped
  EXPECT_EQ(known(), "yyn");
  memo.Remember({{"0x3", std::string(200, 'c'), {}}}, std::vector<std::string>{"0x2", "0x3"});
  EXPECT_EQ(known(), "nyn") << "0x1 left the window";
  memo.Remember({{"0x1", std::string(40, 'a'), {std::string(20, 'i')}}}, window);  // 44 + 63: full
  EXPECT_EQ(known(), "ynn");
}

// Redis commands since the last count, by name, from INFO commandstats; the counting's
// own CONFIG RESETSTAT and INFO are left out.
std::map<std::string, int> commandsSinceLastCount(testsupport::RedisServer& redis) {
  std::map<std::string, int> counts;
  const std::string info = redis.Command({"INFO", "commandstats"});
  std::regex re(R"(cmdstat_([a-z|]+):calls=(\d+))");
  for (auto it = std::sregex_iterator(info.begin(), info.end(), re); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (!name.starts_with("config") && name != "info") counts[name] = std::stoi((*it)[2]);
  }
  redis.Command({"CONFIG", "RESETSTAT"});
  return counts;
}

class LatestListsOnRedis : public ListsFixture {
 protected:
  void SetUp() override { Build(BackEnd::Redis); }
};

TEST_F(LatestListsOnRedis, WarmListsReadTheirBlocksWithOneCommand) {
  using Counts = std::map<std::string, int>;
  node.head = 99;
  node.txsPerBlock = 1;
  commandsSinceLastCount(*redis);

  auto cold = blocks("limit=50");
  EXPECT_EQ(commandsSinceLastCount(*redis), (Counts{{"get", 1}, {"mget", 1}, {"set", 51}}));
  EXPECT_EQ(listed(cold.body, "number").size(), 50u);
  EXPECT_EQ(redis->Command({"TTL", "block_number"}), "5");
  EXPECT_EQ(redis->Command({"TTL", "block:0x63:false"}), "10");
  EXPECT_EQ(redis->Command({"TTL", "block:0x32:false"}), "10");
  log.Take();

  commandsSinceLastCount(*redis);
  auto warm = blocks("limit=50");
  EXPECT_EQ(commandsSinceLastCount(*redis), (Counts{{"mget", 1}}))
      << "the head's entry comes with its blocks";
  EXPECT_EQ(warm.body, cold.body);
  EXPECT_EQ(log.Take(), std::vector<std::string>{});

  auto coldTxs = txs("limit=50");
  EXPECT_EQ(listed(coldTxs.body, "hash").size(), 20u);
  EXPECT_EQ(redis->Command({"TTL", "block:0x63:true"}), "10");
  commandsSinceLastCount(*redis);
  auto warmTxs = txs("limit=50");
  EXPECT_EQ(commandsSinceLastCount(*redis), (Counts{{"mget", 1}}));
  EXPECT_EQ(warmTxs.body, coldTxs.body);
}

// The head's entry is read with the blocks of the head found last; once the head has moved,
// the blocks of the new range are read again, and the node is asked as it would be anyway.
TEST_F(LatestListsOnRedis, AMovedHeadReadsItsBlocksAgain) {
  using Counts = std::map<std::string, int>;
  node.head = 40;
  auto before = blocks("limit=3");
  log.Take();
  node.head = 41;
  redis->Command({"DEL", "block_number"});  // as when its lifetime ends
  commandsSinceLastCount(*redis);

  auto after = blocks("limit=3");
  EXPECT_EQ(commandsSinceLastCount(*redis), (Counts{{"mget", 2}, {"set", 2}}));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"permit", "eth_blockNumber", "permit", "0x29"}));
  EXPECT_EQ(listed(after.body, "number"), (std::vector<std::string>{"41", "40", "39"}));
  EXPECT_NE(after.body, before.body);
}

TEST_F(LatestListsOnRedis, RedisStoppedBetweenRequestsMeansAColdCache) {
  auto first = blocks("limit=3");
  log.Take();
  redis->Stop();
  auto second = blocks("limit=3");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"permit", "eth_blockNumber", "permit", "0x20", "permit",
                                                  "0x1f", "permit", "0x1e"}));

  redis->Start();  // empty
  EXPECT_EQ(blocks("limit=3").body, first.body);
  EXPECT_EQ(log.Take().size(), 8u) << "cold again, and filled";
  EXPECT_EQ(blocks("limit=3").body, first.body);
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
}

}  // namespace
