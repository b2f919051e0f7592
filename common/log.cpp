// The log's state and the text of one line.
#include "common/log.h"

#include "support/decimal.h"

namespace tarnwick {

namespace {

// Built on first use and empty until SetLogFileName runs. No lock guards it, and GetLogFileName
// hands out a reference, so the path must not be changed while another thread reads it.
std::u16string& LogPath() {
  static std::u16string path;
  return path;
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
  // An everyday stamp takes at most 25 units (17 digits, 8 of punctuation), so 32 avoids regrowth.
  line.reserve(line.size() + 32 + text.size());
  AppendUnsignedDecimal(line, time.year);
  line.push_back(u'-');
  AppendUnsignedDecimal(line, time.month);
  line.push_back(u'-');
  AppendUnsignedDecimal(line, time.day);
  line.push_back(u' ');
  AppendUnsignedDecimal(line, time.hour);
  line.push_back(u':');
  AppendUnsignedDecimal(line, time.minute);
  line.push_back(u':');
  AppendUnsignedDecimal(line, time.second);
  line.push_back(u'.');
  // Unpadded: 7 ms reads ".7", not ".007".
  AppendUnsignedDecimal(line, time.milliseconds);
  line.append(u": ");
  line.append(text);
  return line;
}

}  // namespace tarnwick
