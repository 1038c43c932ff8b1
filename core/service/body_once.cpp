#include "core/service/body_once.h"

#include <algorithm>
#include <cstring>

namespace tavilo {

void BodyOnce::attach_to(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, supply);
    curl_easy_setopt(handle, CURLOPT_READDATA, this);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, refuse_rewind);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
}

std::size_t BodyOnce::supply(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* body = static_cast<BodyOnce*>(self);
    const std::size_t n = std::min(size * count, body->body_.size() - body->sent_);
    std::memcpy(buffer, body->body_.data() + body->sent_, n);
    body->sent_ += n;
    return n;
}

int BodyOnce::refuse_rewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

}  // namespace tavilo
