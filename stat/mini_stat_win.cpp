// The Windows backend of the statistics events: the machine identifiers of
// machine_id.h and the WinINet sender.
#include "stat/http.h"
#include "stat/machine_id.h"
#include "stat/mini_stat.h"

namespace tarnwick {
namespace {

class WinStatBackend final : public TStatBackend {
 public:
  std::u16string UserId() override { return GetUserId(); }
  std::u16string UserId2() override { return GetUserId2(); }
  bool Send(const std::u16string& url, const std::string& body) override {
    return SendHttpRequest(url, body);
  }
};

}  // namespace

TStatBackend* DefaultStatBackend() {
  static WinStatBackend backend;
  return &backend;
}

}  // namespace tarnwick
