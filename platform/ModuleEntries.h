#pragma once
// The entry points of the program's modules (platform/Module.h), looked up by name. A module
// and the program that loads it are built together from one tree; an entry's name changes
// with its signature.
#include <cstddef>

namespace zel {
class CredentialStore;
class HttpClient;
}  // namespace zel

// What a module exports; everything else in it is hidden.
#define ZEL_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// The modules' log lines go to the program's log through this function.
using ZelModuleLog = void (*)(const char* text, std::size_t size);

inline constexpr const char* kCurlHttpModule = "zel_curl_http";
inline constexpr const char* kCurlHttpEntry = "zel_curl_http_client_new";
inline constexpr const char* kSecretServiceModule = "zel_secret_service";
inline constexpr const char* kSecretServiceEntry = "zel_secret_service_store_new";

// A new libcurl client (platform/CurlHttpClient.cpp); the caller owns it.
using ZelCurlHttpClientNew = zel::HttpClient* (*)(std::size_t maxBodyBytes);
ZEL_MODULE_EXPORT zel::HttpClient* zel_curl_http_client_new(std::size_t maxBodyBytes);
// A new Secret Service store (platform/SecretServiceStore.cpp); the caller owns it.
using ZelSecretServiceStoreNew = zel::CredentialStore* (*)(int timeoutMs, ZelModuleLog log);
ZEL_MODULE_EXPORT zel::CredentialStore* zel_secret_service_store_new(int timeoutMs,
                                                                     ZelModuleLog log);
