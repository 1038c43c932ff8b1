#pragma once
// A request body that curl may send once and never again.
//
// curl rewinds a body only to send it again (this client follows no redirects and asks for no
// multi-pass authentication). When a kept-open connection dies after the request went out but
// before any byte of the answer, curl would repeat the request on a new connection, and the
// service may already have done (and billed) the first. A body read through a callback whose
// rewind is refused cannot be repeated: the call fails with CURLE_SEND_FAIL_REWIND instead.
#include <curl/curl.h>

#include <string>

namespace tavilo {

class BodyOnce {
  public:
    explicit BodyOnce(const std::string& body) : body_(body) {}
    BodyOnce(const BodyOnce&) = delete;
    BodyOnce& operator=(const BodyOnce&) = delete;

    // Sets the handle to POST this body (it must outlive the transfer).
    void attach_to(CURL* handle);

  private:
    static std::size_t supply(char* buffer, std::size_t size, std::size_t count, void* self);
    static int refuse_rewind(void*, curl_off_t, int);

    const std::string& body_;
    std::size_t sent_ = 0;
};

}  // namespace tavilo
