#pragma once
// One blocking HTTP request through WinINet: GET without a body, POST with a
// form-encoded body. True only for status 200.
#include <string>

namespace tarnwick {

bool SendHttpRequest(const std::u16string& url, const std::string& body);

}  // namespace tarnwick
