#pragma once
// JSON string literals for every JSON the collector writes (the export's
// lines, the report's --format json).
#include <string>
#include <string_view>

namespace tarnwick::collector {

// Appends `text` as a JSON string, quotes included, in which no character
// reaches a terminal raw: '"' and '\' escaped; the C0 and C1 controls, DEL,
// the bidirectional marks, embeddings, overrides and isolates, and the line
// and paragraph separators as \uXXXX; a byte that does not start well-formed
// UTF-8 as \ufffd; everything else as it is.
void AppendJsonString(std::string& out, std::string_view text);
std::string JsonString(std::string_view text);

}  // namespace tarnwick::collector
