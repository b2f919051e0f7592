#pragma once
// Statistics events: one HTTP GET per event to the endpoint chosen by the
// stand flag, carrying the build, the machine identifiers and the event.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

void SetStatParams(int32_t distrib_id, uint8_t type_id, bool stand);
// Builds the event URL and sends it; the outcome is not reported.
void SendStatEvent(int32_t event_id, uint64_t tag, const std::u16string& ext_info);

// A set of byte values: bit (b mod 8) of byte (b div 8) stands for byte b.
using TByteSet = std::array<uint8_t, 32>;

// Space ! # $ % & ' ( ) * + , / : ; < = > ? @ [ ]
inline constexpr TByteSet UrlReservedChars = {
    0, 0, 0, 0, 0xFB, 0x9F, 0x00, 0xFC, 0x01, 0x00, 0x00, 0x28, 0, 0, 0, 0,
    0, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0};

// Escapes every byte that is in `set`, below 0x21 or above 0x7F as "%XX"
// (upper-case hex); copies the others. The result is ASCII.
std::string PercentEncode(std::string_view bytes, const TByteSet& set);
// PercentEncode with UrlReservedChars.
std::string UrlEncode(std::string_view bytes);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// "http://<stand-1 host>/qzstat/stat.php?stand=1" when `stand` is set, else
// "http://<stand-0 host>/stat.php?stand=0". The hosts are build settings.
std::u16string StatBaseUrl(bool stand);

// The common part of every event query, from "&build_id=" to the channel and
// distribution fields. Asks the backend for user_id, then for user_id2.
std::u16string BuildStatQuery();
// The full URL of one event: base, common query, event_id, tag (when not 0)
// and ext_info (when not empty, UTF-8 and URL-encoded).
std::u16string BuildStatEventUrl(int32_t event_id, uint64_t tag, const std::u16string& ext_info);

// What an event needs from outside the module: the two machine identifiers
// and a way to send one request. The Windows build uses GetUserId,
// GetUserId2 and SendHttpRequest; tests put a fake in their place.
class TStatBackend {
 public:
  virtual ~TStatBackend() = default;
  virtual std::u16string UserId() = 0;
  virtual std::u16string UserId2() = 0;
  // True when the server answered 200.
  virtual bool Send(const std::u16string& url, const std::string& body) = 0;
};

// Replaces the backend (null restores the default); returns the previous
// one, null when it was the default.
TStatBackend* SetStatBackend(TStatBackend* backend);
// The Windows backend (mini_stat_win.cpp). Without one, as in the native
// build, events go nowhere.
TStatBackend* DefaultStatBackend();

}  // namespace tarnwick
