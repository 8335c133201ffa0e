#include "platform/http/client.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/loop/wait.h"

namespace platform::http {
namespace {

// Connections kept open for reuse, and easy handles kept for the next exchanges.
constexpr long kMaxCachedConnections = 16;
constexpr std::size_t kMaxIdleHandles = 16;
// The longest the transfer thread sleeps without news; a new exchange, a cancelled one and
// curl's own timers end the sleep earlier.
constexpr int kIdleWaitMillis = 60'000;

// What the reply head said so far. Written by curl's callbacks on the transfer thread and
// read by a caller that gives up early, hence atomic.
struct Head {
  std::atomic<int> status{0};
  std::atomic<bool> done{false};  // the final head (status 200 or more) is complete
};

// One exchange, shared by its caller and the transfer thread: it lives until both have let
// go, so curl never writes into memory the caller has freed.
struct Call {
  enum class State { Queued, Running, Finished, Abandoned };

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;  // curl reads it while sending
  Head head;
  std::string reply;  // written by curl until Finished
  CURLcode result = CURLE_OK;
  long osErrno = 0;
  loop::Signal finished;
  State state = State::Queued;  // guarded by the transfers' lock

  ~Call() { curl_slist_free_all(headers); }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<Head*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    head->done.store(false, std::memory_order_relaxed);
    int status = 0;
    auto blank = line.find(' ');
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      for (std::size_t i = blank + 1; i < blank + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
      }
    }
    head->status.store(status, std::memory_order_relaxed);
  } else if (line == "\r\n" || line == "\n") {
    const int status = head->status.load(std::memory_order_relaxed);
    if (status >= 200) {
      head->done.store(true, std::memory_order_release);
      // The body of any other reply is of no use to the caller: stop here.
      if (status != 200) return 0;
    }
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void initCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// What went wrong, in our words. curl's own texts quote the URL, and node URLs carry
// access keys in their user part, path or query; replies must not show them.
std::string describe(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "host name not resolved";
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED) return "connection refused";
      if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH) return "host unreachable";
      if (osErrno == ETIMEDOUT) return "timed out";
      return "cannot connect";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS certificate not trusted";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "TLS failure";
    case CURLE_GOT_NOTHING:
      return "connection closed without a reply";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "connection cut off";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "malformed reply";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol";
    case CURLE_URL_MALFORMAT:
      return "invalid URL";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "request failed";
  }
}

}  // namespace

// The transfer thread and what it shares with callers: exchanges to start, exchanges whose
// callers gave up, and the easy handles not in use.
struct Client::Transfers {
  CURLM* multi = curl_multi_init();
  std::mutex mu;
  std::vector<std::shared_ptr<Call>> incoming;
  std::vector<std::shared_ptr<Call>> abandoned;
  std::vector<CURL*> idleHandles;
  bool stopping = false;
  // The transfer thread's own: the exchanges in the multi handle.
  std::unordered_map<CURL*, std::shared_ptr<Call>> running;
  std::thread thread;

  Transfers() {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    thread = std::thread([this] { Run(); });
  }

  ~Transfers() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    for (CURL* easy : idleHandles) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  CURL* TakeHandle() {
    {
      std::lock_guard lock(mu);
      if (!idleHandles.empty()) {
        CURL* easy = idleHandles.back();
        idleHandles.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // Under the lock.
  void GiveHandleLocked(CURL* easy) {
    if (idleHandles.size() < kMaxIdleHandles) {
      idleHandles.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  void GiveHandle(CURL* easy) {
    std::lock_guard lock(mu);
    GiveHandleLocked(easy);
  }

  void Submit(std::shared_ptr<Call> call) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(call));
    }
    curl_multi_wakeup(multi);
  }

  // The caller gives up: the transfer thread takes the exchange out of the multi handle and
  // keeps its memory until then. False when the exchange finished first.
  bool Abandon(const std::shared_ptr<Call>& call) {
    {
      std::lock_guard lock(mu);
      if (call->state == Call::State::Finished) return false;
      const bool inMulti = call->state == Call::State::Running;
      call->state = Call::State::Abandoned;
      if (!inMulti) return true;  // never started: the thread drops it
      abandoned.push_back(call);
    }
    curl_multi_wakeup(multi);
    return true;
  }

  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<Call>> start, drop;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        start.swap(incoming);
        drop.swap(abandoned);
      }
      for (auto& call : start) {
        {
          std::lock_guard lock(mu);
          if (call->state == Call::State::Abandoned) {
            GiveHandleLocked(call->easy);
            continue;
          }
          call->state = Call::State::Running;
        }
        running.emplace(call->easy, call);
        curl_multi_add_handle(multi, call->easy);
      }
      for (auto& call : drop) {
        // It may have finished meanwhile, and its handle may serve another exchange now.
        auto it = running.find(call->easy);
        if (it == running.end() || it->second != call) continue;
        curl_multi_remove_handle(multi, call->easy);
        running.erase(it);
        GiveHandle(call->easy);
      }
      int active = 0;
      curl_multi_perform(multi, &active);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) Finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, kIdleWaitMillis, nullptr);
    }
    // Stopping: whatever still runs ends as failed.
    while (!running.empty()) Finish(running.begin()->first, CURLE_ABORTED_BY_CALLBACK);
    std::lock_guard lock(mu);
    for (auto& call : incoming) {
      if (call->state == Call::State::Abandoned) {
        curl_easy_cleanup(call->easy);
        continue;
      }
      call->result = CURLE_ABORTED_BY_CALLBACK;
      call->state = Call::State::Finished;
      call->finished.Notify();
    }
    incoming.clear();
  }

  // Takes a finished exchange out of the multi handle and tells its caller.
  void Finish(CURL* easy, CURLcode result) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    std::shared_ptr<Call> call = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi, easy);
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    std::lock_guard lock(mu);
    if (call->state == Call::State::Abandoned) {
      GiveHandleLocked(easy);
      return;
    }
    call->result = result;
    call->osErrno = osErrno;
    call->state = Call::State::Finished;
    call->finished.Notify();
  }
};

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {
  initCurlOnce();
  transfers_ = std::make_unique<Transfers>();
}

Client::~Client() = default;

Error Client::CheckURL(const std::string& url) {
  CURLU* parsed = curl_url();
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return Error::New(std::string("invalid URL: ") + curl_url_strerror(rc));
  return {};
}

Result<Client::Response> Client::Post(const ContextPtr& ctx, const std::string& url,
                                      std::string_view contentType, std::string_view body) {
  if (Error err = ctx->Err(); !err.ok()) return err;

  auto call = std::make_shared<Call>();
  call->easy = transfers_->TakeHandle();
  call->body = std::string(body);
  const std::string typeHeader = "Content-Type: " + std::string(contentType);
  call->headers = curl_slist_append(nullptr, typeHeader.c_str());
  call->headers = curl_slist_append(call->headers, "Expect:");  // no 100-continue round trip

  CURL* easy = call->easy;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call->body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call->body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, call->headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call->head);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call->reply);

  transfers_->Submit(call);
  if (call->finished.Wait(ctx) != loop::Wake::Ready && transfers_->Abandon(call)) {
    // Gone at once; the transfer thread lets go of the exchange in its own time.
    Error err = ctx->Err();
    if (err.ok()) err = Context::ErrDeadlineExceeded();
    if (!call->head.done.load(std::memory_order_acquire)) return err;
    Response response;
    response.status = call->head.status.load(std::memory_order_relaxed);
    if (response.status == 200) response.bodyError = err;
    return response;
  }
  // Finished: the transfer thread is done with the exchange.
  transfers_->GiveHandle(easy);
  if (!call->head.done.load(std::memory_order_acquire)) {
    return Error::New(describe(call->result, call->osErrno));
  }
  Response response;
  response.status = call->head.status.load(std::memory_order_relaxed);
  if (response.status != 200) return response;
  if (call->result != CURLE_OK) {
    response.bodyError = Error::New(describe(call->result, call->osErrno));
    return response;
  }
  response.body = std::move(call->reply);
  return response;
}

}  // namespace platform::http
