#pragma once
// Why an exchange with the service failed, told to the person in Japanese first, with the HTTP
// library's own text after it for whoever looks further ("接続できません（Failed to connect to
// 127.0.0.1 port 9 after 0 ms: Couldn't connect to server）").
#include <curl/curl.h>

#include <string>
#include <string_view>

namespace tavilo {

// The cause in Japanese for a libcurl result; codes not listed get a general one.
std::string exchange_cause(CURLcode code);

// The cause, then the library's text in full-width parentheses (the cause alone when the text
// is empty).
std::string exchange_reason(CURLcode code, std::string_view library_text);

// An address libcurl's URL parser refused, with the parser's text and the address.
std::string address_reason(std::string_view parser_text, std::string_view url);

}  // namespace tavilo
