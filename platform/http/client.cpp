#include "platform/http/client.h"

#include <curl/curl.h>

#include <cstring>

namespace platform::http {
namespace {

// How often a waiting exchange looks at the caller's context.
constexpr int kContextPollMillis = 20;
constexpr std::size_t kMaxIdleHandles = 16;

struct Exchange {
  int status = 0;
  bool headDone = false;
  std::string body;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->headDone = false;
    ex->status = 0;
    auto blank = line.find(' ');
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      for (std::size_t i = blank + 1; i < blank + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        ex->status = ex->status * 10 + (line[i] - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) {
      ex->headDone = true;
      // The body of any other reply is of no use to the caller: stop here.
      if (ex->status != 200) return 0;
    }
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->body.append(data, size * count);
  return size * count;
}

void initCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

struct Client::Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {
  initCurlOnce();
}

Client::~Client() = default;

Error Client::CheckURL(const std::string& url) {
  CURLU* parsed = curl_url();
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) {
    return Error::New("parse \"" + url + "\": " + curl_url_strerror(rc));
  }
  return {};
}

std::unique_ptr<Client::Handle> Client::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

void Client::give(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

Result<Client::Response> Client::Post(const ContextPtr& ctx, const std::string& url,
                                      std::string_view contentType, std::string_view body) {
  const std::string prefix = "Post \"" + url + "\": ";
  if (Error err = ctx->Err(); !err.ok()) return Error::Wrapf(prefix, err);

  auto handle = take();
  CURL* easy = handle->easy;
  Exchange ex;
  char errorText[CURL_ERROR_SIZE] = {0};
  const std::string typeHeader = "Content-Type: " + std::string(contentType);
  curl_slist* headers = curl_slist_append(nullptr, typeHeader.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);

  // The multi interface lets the wait be sliced so that the caller's context is honoured
  // promptly; the multi handle also keeps the connection for the next request.
  curl_multi_add_handle(handle->multi, easy);
  Error ctxErr;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(handle->multi, &running);
    if (running == 0) break;
    if (!(ctxErr = ctx->Err()).ok()) break;
    curl_multi_poll(handle->multi, nullptr, 0, kContextPollMillis, nullptr);
  }
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(handle->multi, &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  curl_multi_remove_handle(handle->multi, easy);
  curl_slist_free_all(headers);
  give(std::move(handle));

  auto failure = [&]() -> Error {
    if (!ctxErr.ok()) return Error::Wrapf(prefix, ctxErr);
    return Error::New(prefix + (errorText[0] ? errorText : curl_easy_strerror(result)));
  };
  if (!ex.headDone) return failure();
  Response response;
  response.status = ex.status;
  if (ex.status != 200) return response;
  if (!ctxErr.ok() || result != CURLE_OK) {
    response.bodyError = failure();
    return response;
  }
  response.body = std::move(ex.body);
  return response;
}

}  // namespace platform::http
