/*
 * Builds one URL per event and hands it to a backend. The caller's settings from SetStatParams and
 * the backend from SetStatBackend sit in plain globals without locking, and each event reads them
 * afresh, so a change affects only later events. SendStatEvent goes through BuildStatEventUrl,
 * which joins StatBaseUrl, BuildStatQuery and the event's own fields. Free text passes through
 * Utf16ToUtf8 and then UrlEncode before it joins the query.
 */
#include "stat/mini_stat.h"

#include "launcher/vandrel_build_id.h"
#include "stat/hosts/stat_hosts.h"
#include "support/decimal.h"

namespace tarnwick {
namespace {

constexpr char16_t kChannelId[] = u"0";

struct StatParams {
  int32_t distrib_id = 0;
  uint8_t type_id = 0;
  bool stand = false;
};

StatParams g_params;
TStatBackend* g_backend = nullptr;

// Widens char by char without decoding, so the input must be ASCII, as PercentEncode's output is.
void AppendAscii(std::u16string& out, std::string_view ascii) {
  out.append(ascii.begin(), ascii.end());
}

TStatBackend* CurrentBackend() {
  return g_backend != nullptr ? g_backend : DefaultStatBackend();
}

}  // namespace

#ifndef _WIN32
// Compiled only off Windows, where mini_stat_win.cpp does not supply the definition.
TStatBackend* DefaultStatBackend() {
  return nullptr;
}
#endif

void SetStatParams(int32_t distrib_id, uint8_t type_id, bool stand) {
  g_params = {distrib_id, type_id, stand};
}

// Only the pointer is stored and nothing here deletes it, so the backend must outlive its use.
// Passing the returned value back in restores the earlier state.
TStatBackend* SetStatBackend(TStatBackend* backend) {
  TStatBackend* previous = g_backend;
  g_backend = backend;
  return previous;
}

std::string PercentEncode(std::string_view bytes, const TByteSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and index outside both
    // tables.
    const auto b = static_cast<uint8_t>(c);
    // For '&' (0x26) this tests bit 6 of set[4]; a set bit gives "%26".
    const bool in_set = (set[b >> 3] >> (b & 7)) & 1;
    if (in_set || b <= 0x20 || b >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UrlEncode(std::string_view bytes) {
  return PercentEncode(bytes, UrlReservedChars);
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written
      // below as F0 9F 98 80. The extra ++i keeps the low half from being read again as unpaired.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string StatBaseUrl(bool stand) {
  if (stand) {
    return u"http://" + std::u16string(kStatHostStand1) + u"/qzstat/stat.php?stand=1";
  }
  return u"http://" + std::u16string(kStatHostStand0) + u"/stat.php?stand=0";
}

// Starts with "&" because StatBaseUrl already ends in its first parameter. Without a backend both
// identifier fields stay in the query with empty values.
std::u16string BuildStatQuery() {
  TStatBackend* backend = CurrentBackend();
  std::u16string query = u"&build_id=" + UnsignedDecimal(VandrelBuildId::kBuildNumber);
  query += u"&revision_id=" + UnsignedDecimal(VandrelBuildId::kRevisionNumber);
  query += u"&user_id=";
  if (backend != nullptr) {
    query += backend->UserId();
  }
  query += u"&user_id2=";
  if (backend != nullptr) {
    query += backend->UserId2();
  }
  query += u"&channel_id=";
  query += kChannelId;
  // A distrib_id of 0 drops type_id as well, whatever its value.
  if (g_params.distrib_id != 0) {
    // Widened with its sign, written unsigned: -1 reads 18446744073709551615.
    query += u"&distrib_id=" +
             UnsignedDecimal(static_cast<uint64_t>(static_cast<int64_t>(g_params.distrib_id)));
    query += u"&type_id=" + UnsignedDecimal(g_params.type_id);
  }
  return query;
}

std::u16string BuildStatEventUrl(int32_t event_id, uint64_t tag, const std::u16string& ext_info) {
  std::u16string query = BuildStatQuery();
  query += u"&event_id=" + SignedDecimal(event_id);
  if (tag != 0) {
    query += u"&tag=" + UnsignedDecimal(tag);
  }
  if (!ext_info.empty()) {
    query += u"&ext_info=";
    // Encoding keeps "&" or "=" in the text from being read as query syntax: "a&b" becomes
    // "a%26b".
    AppendAscii(query, UrlEncode(Utf16ToUtf8(ext_info)));
  }
  return StatBaseUrl(g_params.stand) + query;
}

void SendStatEvent(int32_t event_id, uint64_t tag, const std::u16string& ext_info) {
  TStatBackend* backend = CurrentBackend();
  if (backend == nullptr) {
    return;
  }
  const std::u16string url = BuildStatEventUrl(event_id, tag, ext_info);
  // Fire and forget: the answer changes nothing for the caller.
  backend->Send(url, std::string());
}

}  // namespace tarnwick
