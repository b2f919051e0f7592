#pragma once
// The format of `export`: one JSON object per stored event, a line each.
#include <string>

#include "collector/event.h"

namespace tarnwick::collector {

// One line of `export`: a JSON object with the query's field names and
// "received_at", no newline.
std::string ExportJsonLine(const ReceivedEvent& event);

}  // namespace tarnwick::collector
