// The log's state and the text of one line.
#include "common/log.h"

namespace tarnwick {

namespace {

std::u16string& LogPath() {
  static std::u16string path;
  return path;
}

void AppendDecimal(std::u16string& out, uint16_t value) {
  char16_t digits[5];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    out.push_back(digits[--count]);
  }
}

}  // namespace

void SetLogFileName(const std::u16string& path) {
  LogPath() = path;
}

const std::u16string& GetLogFileName() {
  return LogPath();
}

std::u16string FormatLogLine(const TLogTime& time, std::u16string_view text) {
  std::u16string line = u"Message: ";
  line.reserve(line.size() + 32 + text.size());
  AppendDecimal(line, time.year);
  line.push_back(u'-');
  AppendDecimal(line, time.month);
  line.push_back(u'-');
  AppendDecimal(line, time.day);
  line.push_back(u' ');
  AppendDecimal(line, time.hour);
  line.push_back(u':');
  AppendDecimal(line, time.minute);
  line.push_back(u':');
  AppendDecimal(line, time.second);
  line.push_back(u'.');
  AppendDecimal(line, time.milliseconds);
  line.append(u": ");
  line.append(text);
  return line;
}

}  // namespace tarnwick
