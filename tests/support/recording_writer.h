#pragma once
// A response writer that keeps what a handler sends, for calling handlers directly: the
// first status counts, and a body written without one implies 200.
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace testsupport {

class RecordingWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return headers; }
  void Write(std::string_view bytes) override {
    WriteHeader(200);
    body.append(bytes);
  }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }

  platform::http::Headers headers;
  int status = 0;
  std::string body;
};

}  // namespace testsupport
