#pragma once
// The reply texts of the front end, shared by the listener and its event loop.
namespace front {
inline constexpr char kGetHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\ncode: "
    "1\r\n\r\n";
inline constexpr char kPostHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
inline constexpr char kRefusal[] = "HTTP/1.1 400 Bad Request\r\n\r\nError";
}  // namespace front
