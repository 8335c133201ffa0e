// A yardstick, not a server: the least an HTTP front of the database can cost on this
// machine. Event loops (one per thread, SO_REUSEPORT) read a GET, run one prepared
// statement on a non-blocking libpq connection of their own and answer the row(s) as flat
// JSON with a fixed head of the same size as the API's. No routing, middleware, log
// line, escaping or time limits. bench/core.sh runs it beside the API for the same keys.
//
//   ceiling <threads> <connections per thread> <port> <conninfo> block|blocks|tx|txs|txs-from|ping
//
// block: GET .../<number>, blocks: the newest 20 blocks, tx: GET .../<hash>, txs: the newest
// 20 transactions, txs-from: GET .../<sender>, the sender's newest 20, ping: SELECT 1.
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

// A statement and its parameters; a null parameter stands for the key taken from the path.
struct Mode {
  // Matched against the last command-line argument to choose the mode.
  const char* name;
  const char* sql;
  // Positional values for $1, $2 and so on; their count is also the parameter count given to
  // PQprepare.
  std::vector<const char*> params;
};

// Shared head of both transaction-list statements; each appends its own filter, order and
// LIMIT/OFFSET placeholders.
const char* const kTxColumns =
    "SELECT t.chain_id, t.hash, t.block_number, t.transaction_index, t.from_address, "
    "t.to_address, t.value, t.gas_price, t.gas_used, t.status, t.created_at, t.timestamp_iso "
    "FROM transactions t WHERE t.chain_id = $1";

const std::string kTxsSQL =
    std::string(kTxColumns) + " ORDER BY block_number DESC, transaction_index DESC LIMIT $2 OFFSET $3";
const std::string kTxsFromSQL = std::string(kTxColumns) +
                                " AND from_address = $2 ORDER BY block_number DESC, transaction_index DESC"
                                " LIMIT $3 OFFSET $4";

// Chain 138, page size 20 and offset 0 are fixed. For example, in txs-from, $2 is the nullptr slot
// and is filled with the sender taken from the path.
const Mode kModes[] = {
    {"block",
     "SELECT chain_id, number, hash, parent_hash, timestamp, timestamp_iso, miner, "
     "transaction_count, gas_used, gas_limit, size, logs_bloom FROM blocks "
     "WHERE chain_id = $1 AND number = $2",
     {"138", nullptr}},
    {"blocks",
     "SELECT chain_id, number, hash, timestamp, timestamp_iso, miner, transaction_count, "
     "gas_used, gas_limit FROM blocks WHERE chain_id = $1 ORDER BY number DESC LIMIT $2 OFFSET $3",
     {"138", "20", "0"}},
    {"tx",
     "SELECT chain_id, hash, block_number, block_hash, transaction_index, from_address, "
     "to_address, value, gas_price, max_fee_per_gas, max_priority_fee_per_gas, gas_limit, "
     "gas_used, nonce, input_data, status, contract_address, cumulative_gas_used, "
     "effective_gas_price, created_at, timestamp_iso FROM transactions "
     "WHERE chain_id = $1 AND hash = $2",
     {"138", nullptr}},
    {"txs", kTxsSQL.c_str(), {"138", "20", "0"}},
    {"txs-from", kTxsFromSQL.c_str(), {"138", nullptr, "20", "0"}},
    {"ping", "SELECT 1", {}},
};

// Roughly the API's response head (security, identity and cross-origin headers).
const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Security-Policy: default-src 'self'; script-src 'self' "
    "'unsafe-inline' 'unsafe-eval' https://cdn.jsdelivr.net https://unpkg.com "
    "https://cdnjs.cloudflare.com; style-src 'self' 'unsafe-inline' https://cdnjs.cloudflare.com; "
    "font-src 'self' https://cdnjs.cloudflare.com; img-src 'self' data: https:; connect-src 'self'\r\n"
    "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\nX-XSS-Protection: 1; mode=block\r\n"
    "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
    "Referrer-Policy: strict-origin-when-cross-origin\r\n"
    "Permissions-Policy: geolocation=(), microphone=(), camera=()\r\n"
    "X-Explorer-Name: Tarnwick\r\nX-Explorer-Version: 1.0.0\r\nX-Powered-By: Tarnwick\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, X-API-Key\r\nContent-Type: application/json\r\n"
    "Date: Sat, 12 Dec 2026 00:00:00 GMT\r\nContent-Length: ";

// One accepted socket. in collects received bytes until a full request head is present.
struct Client {
  int fd;
  std::string in;
};

// A libpq connection. client is non-null while its statement runs, and that is the only busy
// marker used when picking a free connection.
struct Db {
  PGconn* conn = nullptr;
  Client* client = nullptr;  // whose statement is running
};

// One per thread. Epoll tags tell sources apart: 0 is the listening socket, an odd tag is a Db
// pointer with bit 0 set, and any other tag is a Client pointer. This relies on both structs being
// aligned so their low bit is zero.
class Loop {
 public:
  // SO_REUSEPORT lets every thread's Loop bind the same loopback port, and the kernel spreads
  // incoming connections across them. The listen and prepare failures end the whole process.
  Loop(const Mode& mode, int connections, int port, const char* conninfo) : mode_(mode), dbs_(connections) {
    epoll_ = epoll_create1(0);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 1024) != 0) {
      std::perror("ceiling: listen");
      std::exit(1);
    }
    watch(listen_, 0);
    for (auto& db : dbs_) {
      db.conn = PQconnectdb(conninfo);
      // The statement is prepared while the connection is still blocking, so the result is
      // available right away; non-blocking mode is switched on only afterwards.
      PGresult* res = PQprepare(db.conn, "s", mode_.sql, static_cast<int>(mode_.params.size()), nullptr);
      if (PQresultStatus(res) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "ceiling: %s", PQerrorMessage(db.conn));
        std::exit(1);
      }
      PQclear(res);
      PQsetnonblocking(db.conn, 1);
      watch(PQsocket(db.conn), reinterpret_cast<uint64_t>(&db) | 1);
    }
  }

  // Waits without a timeout and handles at most 128 ready sources per wake-up.
  void Run() {
    epoll_event events[128];
    for (;;) {
      const int n = epoll_wait(epoll_, events, 128, -1);
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == 0) {
          accept();
        } else if (tag & 1) {
          onDatabase(*reinterpret_cast<Db*>(tag & ~uint64_t{1}));
        } else {
          onClient(reinterpret_cast<Client*>(tag));
        }
      }
    }
  }

 private:
  // Level-triggered read interest only; no watch is ever removed explicitly.
  void watch(int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  // Accepts until accept4 fails, for example with EAGAIN on the non-blocking socket once the
  // backlog is drained. Each client is heap-allocated and its pointer becomes the tag.
  void accept() {
    int fd;
    while ((fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      watch(fd, reinterpret_cast<uint64_t>(new Client{fd, {}}));
    }
  }

  // One recv of up to 4096 bytes per readiness event; 0 or an error closes and frees the client.
  // Once a blank line ends the head, the path is the text between the first two spaces and the key
  // is what follows the last '/'. For example, "GET /blocks/12345 HTTP/1.1" gives the key "12345".
  // The head is then erased so the next keep-alive request starts at the front of the buffer. The
  // request goes to the first idle connection, or waits in the queue.
  void onClient(Client* client) {
    char buf[4096];
    const ssize_t n = recv(client->fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(client->fd);
      delete client;
      return;
    }
    client->in.append(buf, static_cast<size_t>(n));
    const size_t end = client->in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const size_t from = client->in.find(' ') + 1;
    const std::string path = client->in.substr(from, client->in.find(' ', from) - from);
    client->in.erase(0, end + 4);
    std::string key = path.substr(path.rfind('/') + 1);
    for (auto& db : dbs_) {
      if (db.client == nullptr) {
        start(db, client, key);
        return;
      }
    }
    waiting_.emplace_back(client, std::move(key));
  }

  // Copies the mode's parameters and points each nullptr slot at the key. Parameters are sent as
  // text, results are asked for in text format, and setting db.client marks the connection busy.
  void start(Db& db, Client* client, const std::string& key) {
    std::vector<const char*> values = mode_.params;
    for (auto& value : values) {
      if (value == nullptr) value = key.c_str();
    }
    PQsendQueryPrepared(db.conn, "s", static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    PQflush(db.conn);
    db.client = client;
  }

  // Reads what has arrived, then takes results while libpq can return them without blocking. A
  // null result means the statement is finished, which frees the connection. Only PGRES_TUPLES_OK
  // results are answered. A freed connection immediately takes the oldest queued request, keeping
  // the queue FIFO.
  void onDatabase(Db& db) {
    PQconsumeInput(db.conn);
    while (!PQisBusy(db.conn)) {
      PGresult* res = PQgetResult(db.conn);
      if (res == nullptr) {
        db.client = nullptr;
        break;
      }
      if (PQresultStatus(res) == PGRES_TUPLES_OK) reply(db.client, res);
      PQclear(res);
    }
    if (db.client == nullptr && !waiting_.empty()) {
      auto [client, key] = std::move(waiting_.front());
      waiting_.pop_front();
      start(db, client, key);
    }
  }

  // Each field becomes a JSON string without escaping; for example, a row with number 5 gives
  // {"number":"5"}. Content-Length is the body's byte count appended to kHead. The response goes
  // out in one send, and MSG_NOSIGNAL prevents SIGPIPE when the client has already gone.
  static void reply(Client* client, PGresult* res) {
    std::string body = "{\"data\":[";
    for (int row = 0; row < PQntuples(res); ++row) {
      body += row ? ",{" : "{";
      for (int col = 0; col < PQnfields(res); ++col) {
        if (col) body += ',';
        body += '"';
        body += PQfname(res, col);
        body += "\":\"";
        body.append(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col)));
        body += '"';
      }
      body += '}';
    }
    body += "]}\n";
    const std::string out = kHead + std::to_string(body.size()) + "\r\n\r\n" + body;
    send(client->fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  // Refers to an entry of kModes, which lives for the whole program.
  const Mode& mode_;
  int epoll_ = -1;
  int listen_ = -1;
  std::vector<Db> dbs_;
  // Parsed requests waiting for a free connection, served oldest first.
  std::deque<std::pair<Client*, std::string>> waiting_;
};

}  // namespace

// A mode is chosen only when there are exactly five arguments and the last one names an entry;
// anything else prints the usage and returns 2. The counts and port go through atoi unchecked.
// Each thread builds its own Loop, so its epoll, listening socket and connections belong to that
// thread. The reference captures stay valid because main joins every thread.
int main(int argc, char** argv) {
  const Mode* mode = nullptr;
  for (const Mode& candidate : kModes) {
    if (argc == 6 && std::strcmp(candidate.name, argv[5]) == 0) mode = &candidate;
  }
  if (mode == nullptr) {
    std::fprintf(stderr,
                 "usage: ceiling <threads> <connections per thread> <port> <conninfo> "
                 "block|blocks|tx|txs|txs-from|ping\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int perThread = std::atoi(argv[2]);
  const int port = std::atoi(argv[3]);
  std::vector<std::thread> loops;
  for (int t = 0; t < threads; ++t) {
    loops.emplace_back([&] { Loop(*mode, perThread, port, argv[4]).Run(); });
  }
  for (auto& loop : loops) loop.join();
}
