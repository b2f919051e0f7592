#pragma once
// The format of `export`: one JSON object per stored event, a line each.
#include <optional>
#include <string>
#include <string_view>

#include "collector/event.h"

namespace tarnwick::collector {

// One line of `export`: a JSON object with the query's field names and
// "received_at", no newline.
std::string ExportJsonLine(const ReceivedEvent& event);

// A line of `export` read back (for `import`): exactly the fields that
// ExportJsonLine writes, each once, in any order, with the same value forms
// (ids in quotes, null where a field may be absent) and each value within its
// field's bounds (ext_info: valid UTF-8, at most kMaxExtInfoBytes, no NUL); JSON blanks between tokens are taken. Nothing, with `why`
// set to one line, for anything else. ExportJsonLine's line for any event
// whose ext_info is valid UTF-8 reads back as that event.
std::optional<ReceivedEvent> ParseExportJsonLine(std::string_view line, std::string& why);

}  // namespace tarnwick::collector
